#pragma once
// A read-only tree of files held in memory: the web page compiled into the program, or a
// fixture in tests. Directories exist only as the parents of files, so an empty bundle
// has not even a root.

#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::assets {

struct File {
    std::string_view name;  // relative to the root, "/"-separated: "assets/app.js"
    std::string_view data;
};

struct DirEntry {
    std::string name;  // one path element
    bool dir = false;
};

// What a name refers to: a file, a directory, or nothing when both are null.
struct Node {
    const File* file = nullptr;
    const std::vector<DirEntry>* dir = nullptr;  // sorted by name
};

class Bundle {
public:
    Bundle() = default;
    // The bytes the files point to must outlive the bundle.
    explicit Bundle(std::span<const File> files);
    Bundle(std::initializer_list<File> files) : Bundle(std::span<const File>(files.begin(), files.size())) {}

    // name is clean and rooted: "/", "/assets", "/assets/app.js".
    Node Lookup(std::string_view name) const;
    bool Empty() const { return files_.empty(); }

private:
    std::map<std::string, File, std::less<>> files_;
    std::map<std::string, std::vector<DirEntry>, std::less<>> dirs_;
};

// The web page compiled into the program.
const Bundle& WebBundle();

}  // namespace vandrel::assets
