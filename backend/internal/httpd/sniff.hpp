#pragma once
// Labels a body by its first bytes, for answers written without a content type.

#include <string>
#include <string_view>

namespace vandrel::httpd {

// At most this many leading bytes are looked at.
inline constexpr std::size_t kSniffLen = 512;

// The WHATWG MIME sniffing algorithm as Go's net/http applies it: HTML and XML
// signatures after leading white space, then the exact binary signatures, then
// "text/plain; charset=utf-8" when no binary byte occurs, else
// "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace vandrel::httpd
