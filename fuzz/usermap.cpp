// The user map file: any text is either refused with a reason or gives names whose
// directories resolve and stay beneath the media root.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "check.hpp"
#include "internal/fs/fs.hpp"
#include "internal/usermap/usermap.hpp"

using namespace vandrel;

namespace {

// One scratch file, made at start-up, is overwritten with each input and loaded as a user map. A
// refusal needs only a non-empty message; an accepted map has each of its names resolved and
// checked, plus two fixed names that it may lack. The scratch directory is removed at exit.
constexpr std::string_view kMediaRoot = "/srv/media";

// The loader reads only files, so every input goes through one of this process's own.
std::string mapFile;

// O_TRUNC keeps the tail of a longer earlier input out of this one. A write may be partial, so the
// loop resumes at done: if 4 of 10 bytes go out, the next call offers the other 6.
void WriteMapFile(std::string_view text) {
    const int fd = ::open(mapFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FUZZ_CHECK(fd >= 0);
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        FUZZ_CHECK(n > 0);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void CheckUser(const usermap::UserMap& users, const std::string& name) {
    const auto dir = users.Resolve(name);
    const auto it = users.Map.find(name);
    // A name mapped to an empty directory must be reported just like a missing name.
    if (it == users.Map.end() || it->second.empty()) {
        FUZZ_CHECK(!dir && dir.error().code == Code::NotFound &&
                   dir.error().message.starts_with("no mapping for user "));
        return;
    }
    if (dir) {
        FUZZ_CHECK(*dir != "." && *dir != "/" && fs::Clean(*dir) == *dir);
    } else {
        FUZZ_CHECK(dir.error().code == Code::Invalid && dir.error().message == "invalid target dir");
    }
    const auto root = usermap::UserRoot(users, kMediaRoot, name);
    // The added slash matters: without it "/srv/media2" would pass as being under "/srv/media".
    if (root) FUZZ_CHECK(*root == kMediaRoot || root->starts_with(std::string(kMediaRoot) + "/"));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vandrel-fuzz-usermap-XXXXXX";
    // mkdtemp replaces the X's in place, so mapFile can be built only after it.
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    mapFile = dir + "/user-map.yaml";
    // Static because atexit takes a plain function, which cannot capture dir. It is initialised
    // before the handler is registered, so it is destroyed only after the handler has run.
    static const std::string made = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(made, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    WriteMapFile(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto users = usermap::LoadUserMap(mapFile);
    if (!users) {
        FUZZ_CHECK(!users.error().message.empty());
        return 0;
    }
    for (const auto& [name, dir] : users->Map) CheckUser(*users, name);
    CheckUser(*users, "alice");
    CheckUser(*users, "");
    return 0;
}
