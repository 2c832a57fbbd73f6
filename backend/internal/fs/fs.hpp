#pragma once
// Lexical path handling: cleaning, and the confinement of a path beneath a root that
// every path from outside passes before it reaches the file system. Nothing here looks
// at the disk; symbolic links are not resolved.

#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::fs {

// The shortest lexically equivalent path: runs of "/" collapse, "." elements go, ".."
// removes the element before it (unless that is ".." too), ".." right after the leading
// "/" of an absolute path goes, a trailing "/" goes (except from "/"), and an empty
// result is ".".
std::string Clean(std::string_view path);

// What comes before the last "/" of path: "" when it has none, "/" when its only "/" is
// the leading one. "/m/a/b.jpg" gives "/m/a", "a/b" gives "a", "b" gives "".
std::string_view Parent(std::string_view path);

// The error of a path that leads out of its root: Code::Escapes, "path escapes root".
Error Escaped();

// Joins rel beneath root and gives the absolute, clean result, or Escaped() when it lies
// outside root. rel is always relative to root, even with a leading "/".
// A relative root is taken against the working directory; when that cannot be read the
// system's error is passed on.
Result<std::string> SafeJoin(std::string_view root, std::string_view rel);

}  // namespace vandrel::fs
