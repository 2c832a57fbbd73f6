/*
 * Turns a flat list of files into a tree that can be searched by path. The constructor stores each
 * file under its rooted path and derives the directories above it, then sorts their listings;
 * Lookup afterwards only reads the two maps and returns pointers into them.
 */
#include "internal/assets/bundle.hpp"

#include <algorithm>

#include "internal/assets/embedded.hpp"

namespace vandrel::assets {

Bundle::Bundle(std::span<const File> files) {
    for (const File& f : files) {
        std::string path = "/" + std::string(f.name);
        files_.insert_or_assign(path, File{f.name, f.data});
        // Register the file in its parent, and each new directory in its own parent.
        bool dir = false;
        while (path != "/") {
            std::size_t slash = path.rfind('/');
            std::string parent = slash == 0 ? "/" : path.substr(0, slash);
            auto [it, isNew] = dirs_.try_emplace(parent);
            std::string element = path.substr(slash + 1);
            auto& entries = it->second;
            // A file name given twice must still be listed once.
            if (std::none_of(entries.begin(), entries.end(), [&](const DirEntry& e) { return e.name == element; })) {
                entries.push_back(DirEntry{std::move(element), dir});
            }
            // A parent that already existed was linked to its own ancestors when it was created.
            // After "a/b/c.txt", the file "a/z.txt" adds one entry to "/a" and stops there.
            if (!isNew) break;
            path = std::move(parent);
            dir = true;
        }
    }
    for (auto& [name, entries] : dirs_) {
        std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    }
}

Node Bundle::Lookup(std::string_view name) const {
    Node node;
    if (auto f = files_.find(name); f != files_.end()) node.file = &f->second;
    else if (auto d = dirs_.find(name); d != dirs_.end()) node.dir = &d->second;
    return node;
}

const Bundle& WebBundle() {
    static const Bundle bundle(EmbeddedWebFiles());
    return bundle;
}

}  // namespace vandrel::assets
