#pragma once
// Settings that each parse but together, or by their size, would open the service to its
// users: checked once at start-up, before anything is served.

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/result/result.hpp"
#include "internal/usermap/usermap.hpp"

namespace vandrel::app {

// A key that signs every session must not be guessable in its own right.
inline constexpr std::size_t kMinSessionKey = 32;

// An empty key (logins off) or one of at least kMinSessionKey bytes; else an error that
// names VANDREL_SESSION_KEY.
Result<void> CheckSessionKey(std::string_view key);

// The upload store must lie apart from every user's folder: a store inside a user's
// folder would show that user everyone's unfinished uploads (and let them rename them
// into their library), and a user folder inside the store would give that user the
// store's files. Both paths are compared with their symbolic links resolved as far as
// they exist. Users whose folder cannot be confined beneath the media root have none and
// are left out. The error names VANDREL_TUS_DIR and the user.
Result<void> CheckStoreApart(const std::string& tusDir, const std::string& mediaRoot, const usermap::UserMap& users);

}  // namespace vandrel::app
