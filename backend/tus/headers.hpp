#pragma once
// Parsing and writing of the tus request and answer headers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/text/text.hpp"

namespace vandrel::tus {

// A base-10 signed 64-bit integer with an optional sign and nothing else.
using text::ParseInt64;

// An Upload-Length or Upload-Offset: plain decimal digits (no sign, no space) within the
// range of int64. Anything else is a client's mistake or a probe, and refused.
std::optional<std::int64_t> ParseLength(std::string_view s);

// The upload ID named by a path or URL: its last non-empty segment, one trailing "/"
// allowed ("/tus/abc/" -> "abc"). Empty when there is none.
std::string IdFromPath(std::string_view path);

// "key base64,key2 base64,key3": elements that do not decode are dropped, a key alone
// gets the empty value, later keys replace earlier ones.
std::map<std::string, std::string> ParseMetadata(std::string_view header);

// The Upload-Metadata form of HEAD answers.
std::string EncodeMetadata(const std::map<std::string, std::string>& metadata);

struct Concat {
    enum class Kind { Normal, Partial, Final, Invalid, MissingId } kind = Kind::Normal;
    std::vector<std::string> ids;  // the parts of a final upload, in order
};
Concat ParseConcat(std::string_view header);

}  // namespace vandrel::tus
