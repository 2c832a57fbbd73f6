#pragma once
// The text of a failed system call as this service reports it, in the form its clients
// and logs see: "open /srv/tus/abc.info: no such file or directory".

#include <string>
#include <string_view>

namespace vandrel::syserr {

// The operating system's reason for err: strerror's text starting in lower case
// ("no such file or directory", "file exists", "invalid argument").
std::string Reason(int err);

// "op path: reason", for an operation on one path.
std::string Text(std::string_view op, std::string_view path, int err);

// "op oldPath newPath: reason", for an operation on two paths such as rename.
std::string LinkText(std::string_view op, std::string_view oldPath, std::string_view newPath, int err);

}  // namespace vandrel::syserr
