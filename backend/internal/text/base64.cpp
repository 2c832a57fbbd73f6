/*
 * Encodes and decodes base64 in the standard alphabet with padding or the URL alphabet without it.
 * Both directions shift input into a bit accumulator and take output from its top as soon as
 * enough bits are there. Bits already used may run off the top of acc, as masks pick out the ones
 * needed.
 */
#include "internal/text/base64.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace vandrel::text {

namespace {

constexpr std::string_view kStandard = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int Sextet(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    const bool url = alphabet == Base64Alphabet::Url;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
}

Error Illegal(std::size_t at) { return InvalidError(fmt::format("illegal base64 data at input byte {}", at)); }

}  // namespace

std::string Base64Encode(std::string_view data, Base64Alphabet alphabet) {
    const bool padded = alphabet == Base64Alphabet::Standard;
    const std::string_view chars = padded ? kStandard : kUrl;
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::uint32_t acc = 0;
    int bits = 0;
    // Unsigned, because a negative char would be sign-extended and overwrite the bits still
    // waiting in acc.
    for (const unsigned char c : data) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(chars[(acc >> bits) & 0x3F]);
        }
    }
    // Fills the last group with zero bits. "M" (77) gives 19, "T", and leaves the bits 01, which
    // become 16, "Q"; padding then makes "TQ==".
    if (bits > 0) out.push_back(chars[(acc << (6 - bits)) & 0x3F]);
    if (padded)
        while (out.size() % 4 != 0) out.push_back('=');
    return out;
}

Result<std::string> Base64Decode(std::string_view text, Base64Alphabet alphabet) {
    std::size_t end = text.size();
    if (alphabet == Base64Alphabet::Standard) {
        if (end % 4 != 0) return Illegal(end);
        // Strips two "=" at most; one anywhere else reaches Sextet and is reported as illegal, as
        // is any "=" in the URL alphabet.
        for (int pad = 0; pad < 2 && end > 0 && text[end - 1] == '='; ++pad) --end;
    }
    std::string out;
    out.reserve(end * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < end; ++i) {
        const int v = Sextet(text[i], alphabet);
        if (v < 0) return Illegal(i);
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // One character alone carries fewer than eight bits: no byte can come of it.
    if (end % 4 == 1) return Illegal(end - 1);
    return out;
}

}  // namespace vandrel::text
