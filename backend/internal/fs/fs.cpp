#include "internal/fs/fs.hpp"

#include "internal/syserr/syserr.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vandrel::fs {

namespace {

// Makes a path absolute against the working directory and cleans it; an empty path is
// the working directory itself.
Result<std::string> Absolute(std::string_view path) {
    if (!path.empty() && path[0] == '/') return Clean(path);
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
        if (errno != ERANGE) return UnknownError("getwd: " + syserr::Reason(errno));
        buf.resize(buf.size() * 2);
    }
    std::string joined(buf.data());
    joined += '/';
    joined += path;
    return Clean(joined);
}

}  // namespace

Error Escaped() { return Error{Code::Escapes, "path escapes root"}; }

std::string Clean(std::string_view path) {
    const bool rooted = !path.empty() && path[0] == '/';
    std::vector<std::string_view> elems;
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view elem = path.substr(i, end - i);
        i = end + 1;
        if (elem.empty() || elem == ".") continue;
        if (elem == "..") {
            if (!elems.empty() && elems.back() != "..") {
                elems.pop_back();
            } else if (!rooted) {
                elems.push_back(elem);  // nothing left to climb over in a relative path
            }
            continue;
        }
        elems.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < elems.size(); ++k) {
        if (k > 0) out += '/';
        out += elems[k];
    }
    return out.empty() ? "." : out;
}

std::string_view Parent(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

Result<std::string> SafeJoin(std::string_view root, std::string_view rel) {
    // Every leading "/" goes: with an empty root, one left over would make the join absolute.
    while (!rel.empty() && rel[0] == '/') rel.remove_prefix(1);

    std::string joined(root);
    if (!root.empty() && !rel.empty()) joined += '/';
    joined += rel;

    Result<std::string> absJoined = Absolute(joined);
    if (!absJoined) return absJoined.error();
    Result<std::string> absRoot = Absolute(root);
    if (!absRoot) return absRoot.error();

    // Our choice for a root of "/" itself: everything beneath it is admitted. The plain
    // prefix test would compare against "//" and admit nothing but "/".
    if (*absRoot == "/") return absJoined;
    if (*absJoined == *absRoot) return absJoined;
    if (absJoined->size() > absRoot->size() && absJoined->starts_with(*absRoot) &&
        (*absJoined)[absRoot->size()] == '/') {
        return absJoined;
    }
    return Escaped();
}

}  // namespace vandrel::fs
