// Confinement and the lexical cleaner. The first byte picks the root, the rest is the
// path from outside. Whatever it holds, SafeJoin gives the root or a path beneath it,
// exactly the clean join, or "path escapes root".

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "internal/fs/fs.hpp"

using namespace vandrel;

namespace {

constexpr std::array<std::string_view, 7> kRoots = {"/srv/media", "/", "/srv/media/", "/srv//media/./x/..",
                                                    "media",      "",  "../up"};

std::string workingDir;

std::string AbsoluteRoot(std::string_view root) {
    return fs::Clean(root.starts_with('/') ? std::string(root) : workingDir + "/" + std::string(root));
}

bool Within(const std::string& path, const std::string& root) {
    return root == "/" ? path.starts_with('/') : path == root || path.starts_with(root + "/");
}

// What a clean path looks like: no empty, "." or trailing elements, and ".." only
// leading a relative path.
void CheckClean(std::string_view in) {
    const std::string c = fs::Clean(in);
    FUZZ_CHECK(fs::Clean(c) == c);
    FUZZ_CHECK(!c.empty());
    FUZZ_CHECK(c.starts_with('/') == in.starts_with('/'));
    if (c == "." || c == "/") return;
    FUZZ_CHECK(!c.ends_with('/') && c.find("//") == std::string::npos);
    const std::string_view body = c.starts_with('/') ? std::string_view(c).substr(1) : std::string_view(c);
    bool leading = !c.starts_with('/');
    for (std::size_t i = 0; i <= body.size();) {
        const std::size_t slash = std::min(body.find('/', i), body.size());
        const std::string_view elem = body.substr(i, slash - i);
        FUZZ_CHECK(elem != "." && !elem.empty());
        if (elem == "..") FUZZ_CHECK(leading);
        else leading = false;
        i = slash + 1;
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char buf[4096];
    FUZZ_CHECK(::getcwd(buf, sizeof buf) != nullptr);
    workingDir = buf;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view root = kRoots[data[0] % kRoots.size()];
    const std::string_view rel(reinterpret_cast<const char*>(data) + 1, size - 1);
    CheckClean(rel);

    const std::string absRoot = AbsoluteRoot(root);
    std::string_view below = rel;
    while (below.starts_with('/')) below.remove_prefix(1);
    const std::string expected = fs::Clean(absRoot + "/" + std::string(below));

    const auto joined = fs::SafeJoin(root, rel);
    if (Within(expected, absRoot)) {
        FUZZ_CHECK(joined && *joined == expected);
    } else {
        FUZZ_CHECK(!joined && joined.error().code == Code::Escapes && joined.error().message == "path escapes root");
    }
    return 0;
}
