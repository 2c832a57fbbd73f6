#pragma once
// Base64 (RFC 4648), the standard alphabet with padding as tus metadata uses it, and the
// URL-safe alphabet without padding as session tokens use it. Decoding is strict about
// what it reads: a byte outside the alphabet, or padding out of place, is an error.

#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::text {

enum class Base64Alphabet {
    Standard,  // A-Z a-z 0-9 + /, padded with '=' to whole groups of four
    Url,       // A-Z a-z 0-9 - _, without padding
};

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet = Base64Alphabet::Standard);

// Standard: the length must be a multiple of four, with at most two '=' at the end.
// Url: no '='; a lone last character (which holds no whole byte) is an error. Either
// way, the unused low bits of the last character are dropped. The error reads
// "illegal base64 data at input byte N".
Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet = Base64Alphabet::Standard);

}  // namespace vandrel::text
