#pragma once
// The operator's map from media-server user name to that user's directory beneath the
// media root, read once from a YAML file of the shape
//
//     map:
//       alice: photos/alice
//       bob: family/bob

#include <map>
#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::usermap {

struct UserMap {
    // User name (compared byte for byte) -> directory as written in the file; an empty
    // directory leaves the user unmapped.
    std::map<std::string, std::string> Map;

    // The user's directory, lexically cleaned. Fails with "no mapping for user %q" for a
    // user without a directory and with "invalid target dir" for one that cleans to "."
    // or "/". The result may still begin with "/" or ".."; confinement decides on it.
    Result<std::string> Resolve(std::string_view username) const;
};

// Reads and parses the whole file. Scalars are taken as written (042 stays "042", true
// stays "true"); a missing or null "map" gives an empty map. Anything else than a
// mapping of scalars to scalars under "map", duplicate keys, aliases and syntax errors
// fail, naming the line. Only the first document is read.
Result<UserMap> LoadUserMap(const std::string& path);

// The user root: the user's directory confined beneath mediaRoot. Fails with Resolve's
// error or with the confinement's.
Result<std::string> UserRoot(const UserMap& users, std::string_view mediaRoot, std::string_view username);

}  // namespace vandrel::usermap
