/*
 * Judges the session key by its length alone, and the upload store by whether its path and a
 * user's folder contain each other. Paths are first made absolute and free of links, because a
 * comparison of the text as configured would miss a link leading from one into the other. Each
 * check returns at its first problem.
 */
#include "main/startup_checks.hpp"

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "internal/fs/fs.hpp"

namespace vandrel::app {

namespace {

// path absolute and clean, with the links of its longest existing beginning resolved and
// the rest (what does not exist yet) appended as written.
std::string Resolved(const std::string& path) {
    auto abs = fs::SafeJoin(path, "");
    std::string head = abs ? *abs : fs::Clean(path);
    std::string tail;
    // Each failed realpath moves the last name of head to the front of tail. With only /m/alice
    // existing, /m/alice/not/yet leaves tail "yet", then "not/yet", and then resolves.
    for (;;) {
        char buf[PATH_MAX];
        if (::realpath(head.c_str(), buf) != nullptr) {
            std::string out(buf);
            if (!tail.empty()) out = fs::Clean(out + "/" + tail);
            return out;
        }
        const std::string_view parent = fs::Parent(head);
        if (parent.empty() || head == "/") return fs::Clean(head + (tail.empty() ? "" : "/" + tail));
        // The parent "/" is itself the separator, so the name starts at 1; after "/a" it starts at
        // 3.
        const std::string name = head.substr(parent.size() == 1 ? 1 : parent.size() + 1);
        tail = tail.empty() ? name : name + "/" + tail;
        head = std::string(parent);
    }
}

// Whether inner is outer or lies beneath it.
bool Within(std::string_view inner, std::string_view outer) {
    if (inner == outer) return true;
    if (outer == "/") return true;
    // The slash keeps /m/alice2 from counting as inside /m/alice.
    return inner.size() > outer.size() && inner.starts_with(outer) && inner[outer.size()] == '/';
}

}  // namespace

Result<void> CheckSessionKey(std::string_view key) {
    if (key.empty() || key.size() >= kMinSessionKey) return {};
    return MisconfiguredError(
        fmt::format("VANDREL_SESSION_KEY: must be at least {} bytes long, it has {} (make one with: "
                    "head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \\n')",
                    kMinSessionKey, key.size()));
}

Result<void> CheckStoreApart(const std::string& tusDir, const std::string& mediaRoot, const usermap::UserMap& users) {
    const std::string store = Resolved(tusDir);
    for (const auto& [name, dir] : users.Map) {
        auto root = usermap::UserRoot(users, mediaRoot, name);
        if (!root) continue;
        const std::string folder = Resolved(*root);
        // Equal paths pass this test, so they are reported as the store lying inside the folder.
        if (Within(store, folder))
            return MisconfiguredError(fmt::format(
                "VANDREL_TUS_DIR: the upload store {} lies inside the folder of user {} ({})", store, name, folder));
        if (Within(folder, store))
            return MisconfiguredError(fmt::format(
                "VANDREL_TUS_DIR: the folder of user {} ({}) lies inside the upload store {}", name, folder, store));
    }
    return {};
}

}  // namespace vandrel::app
