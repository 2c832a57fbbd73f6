#pragma once
// The text of a failed system call as this service reports it, in the form its clients
// and logs see: "open /srv/tus/abc.info: no such file or directory", and the Error that
// carries it with the code of its errno.

#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::syserr {

// The operating system's reason for err: strerror's text starting in lower case
// ("no such file or directory", "file exists", "invalid argument").
std::string Reason(int err);

// "op path: reason", for an operation on one path.
std::string Text(std::string_view op, std::string_view path, int err);

// "op oldPath newPath: reason", for an operation on two paths such as rename.
std::string LinkText(std::string_view op, std::string_view oldPath, std::string_view newPath, int err);

// The code of err: NotFound for ENOENT, Exists for EEXIST, TooLarge for EFBIG and
// ENAMETOOLONG, Denied for EACCES and EPERM, Unknown for the rest.
Code CodeOf(int err);

// Text and LinkText as an Error with err's code.
Error Failure(std::string_view op, std::string_view path, int err);
Error LinkFailure(std::string_view op, std::string_view oldPath, std::string_view newPath, int err);

// text as a client may read it, with every path below root written relative to root
// ("." for root itself): "open /srv/media/alice/x: ..." with root "/srv/media/alice"
// gives "open x: ...". Only whole paths count (a path that merely starts with root's
// text stays). A text that would still hold an absolute path after that keeps its
// operation and reason alone ("open: permission denied").
std::string RelativeTo(std::string_view text, std::string_view root);

}  // namespace vandrel::syserr
