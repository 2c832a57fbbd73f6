/*
 * Guesses a content type from the leading bytes of a body by trying tables of patterns in a fixed
 * order, where the first match wins. DetectContentType cuts the input to kSniffLen and keeps two
 * views of it: one past the leading white space for the HTML, XML and plain-text checks, and one
 * from the first byte for the signature tables and the MP4 box. The matchers hold no state and
 * check the length before they read, so short or empty input simply fails to match. Input that
 * matches no pattern is told apart as text or binary by its control bytes.
 */
#include "internal/httpd/sniff.hpp"

#include <array>
#include <cstdint>

namespace vandrel::httpd {
namespace {

using namespace std::string_view_literals;

bool IsWhiteSpace(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }

bool IsTagTerminator(unsigned char b) { return b == ' ' || b == '>'; }

// Tab, line feed, form feed, carriage return and escape (0x1B) are left out because text may hold
// them. Bytes from 0x80 up are not binary either, so UTF-8 text passes.
bool IsBinary(unsigned char b) {
    return b <= 0x08 || b == 0x0B || (0x0E <= b && b <= 0x1A) || (0x1C <= b && b <= 0x1F);
}

// An HTML tag: letters match in either case and must be followed by a space or ">".
bool MatchHtml(std::string_view data, std::string_view tag) {
    // The extra byte is the terminator: "<html" at the very end of the data does not match.
    if (data.size() < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        auto want = static_cast<unsigned char>(tag[i]);
        auto got = static_cast<unsigned char>(data[i]);
        // Clearing bit 0x20 folds a lower-case letter to upper case: 'h' (0x68) becomes 'H'
        // (0x48). Only positions where the tag has a letter are folded, so '<' and '!' must match
        // as they are.
        if ('A' <= want && want <= 'Z') got &= 0xDF;
        if (got != want) return false;
    }
    // Keeps a short tag from matching a longer one: "<br>" fails "<B" because 'r' follows, and
    // matches "<BR" later.
    return IsTagTerminator(static_cast<unsigned char>(data[tag.size()]));
}

// Each byte of data, ANDed with the mask, must equal the pattern.
bool MatchMasked(std::string_view data, std::string_view pattern, std::string_view mask) {
    // Masked-out bytes must still be present: a two-byte FE FF alone does not match the four-byte
    // UTF-16 pattern.
    if (data.size() < pattern.size()) return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        auto got = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i]);
        if (got != static_cast<unsigned char>(pattern[i])) return false;
    }
    return true;
}

// An ISO base-media "ftyp" box that names an "mp4" brand.
bool MatchMp4(std::string_view data) {
    if (data.size() < 12) return false;
    std::uint32_t boxSize = 0;
    for (int i = 0; i < 4; ++i) boxSize = boxSize << 8 | static_cast<unsigned char>(data[i]);
    // The whole box must lie within the data given, which also keeps each substr below in range.
    if (data.size() < boxSize || boxSize % 4 != 0) return false;
    if (data.substr(4, 4) != "ftyp") return false;
    // Brands are four bytes each, of which three are compared, so "mp41" and "mp42" both match.
    // With a box size of 24, offsets 8, 16 and 20 are tried.
    for (std::size_t st = 8; st < boxSize; st += 4) {
        if (st == 12) continue;  // the major brand's version number
        if (data.substr(st, 3) == "mp4") return true;
    }
    return false;
}

// Letters must be upper case here, since MatchHtml folds only the data.
constexpr std::array kHtmlTags = {
    "<!DOCTYPE HTML"sv, "<HTML"sv, "<HEAD"sv,  "<SCRIPT"sv, "<IFRAME"sv, "<H1"sv,   "<DIV"sv, "<FONT"sv,
    "<TABLE"sv,         "<A"sv,    "<STYLE"sv, "<TITLE"sv,  "<B"sv,      "<BODY"sv, "<BR"sv,  "<P"sv,
    "<!--"sv,
};

// A mask must be as long as its pattern, and the pattern must be zero wherever the mask is. The sv
// suffix keeps embedded zero bytes in the length. A literal is split where a hex escape would
// otherwise swallow the next letter, as in "\x00" "asm".
struct Signature {
    std::string_view pattern;
    std::string_view mask;  // empty: the pattern must match exactly
    std::string_view type;
};

// In the order the sniffing algorithm tries them; all start at the first byte.
constexpr std::array kSignatures = {
    Signature{"%PDF-"sv, ""sv, "application/pdf"sv},
    Signature{"%!PS-Adobe-"sv, ""sv, "application/postscript"sv},
    Signature{"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"sv},
    Signature{"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"sv},
    Signature{"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"sv},
    Signature{"\x00\x00\x01\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"\x00\x00\x02\x00"sv, ""sv, "image/x-icon"sv},
    Signature{"BM"sv, ""sv, "image/bmp"sv},
    Signature{"GIF87a"sv, ""sv, "image/gif"sv},
    Signature{"GIF89a"sv, ""sv, "image/gif"sv},
    Signature{"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
              "image/webp"sv},
    Signature{"\x89PNG\x0D\x0A\x1A\x0A"sv, ""sv, "image/png"sv},
    Signature{"\xFF\xD8\xFF"sv, ""sv, "image/jpeg"sv},
    Signature{".snd"sv, ""sv, "audio/basic"sv},
    Signature{"FORM\x00\x00\x00\x00"
              "AIFF"sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"sv},
    Signature{"ID3"sv, ""sv, "audio/mpeg"sv},
    Signature{"OggS\x00"sv, ""sv, "application/ogg"sv},
    Signature{"MThd\x00\x00\x00\x06"sv, ""sv, "audio/midi"sv},
    Signature{"RIFF\x00\x00\x00\x00"
              "AVI "sv,
              "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"sv},
    Signature{"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"sv},
};

// Tried after the MP4 box check, as the algorithm orders them.
constexpr std::array kLateSignatures = {
    Signature{"\x1A\x45\xDF\xA3"sv, ""sv, "video/webm"sv},
    // 34 bytes of anything, then "LP".
    Signature{"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
              "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
              "application/vnd.ms-fontobject"sv},
    Signature{"\x00\x01\x00\x00"sv, ""sv, "font/ttf"sv},
    Signature{"OTTO"sv, ""sv, "font/otf"sv},
    Signature{"ttcf"sv, ""sv, "font/collection"sv},
    Signature{"wOFF"sv, ""sv, "font/woff"sv},
    Signature{"wOF2"sv, ""sv, "font/woff2"sv},
    Signature{"\x1F\x8B\x08"sv, ""sv, "application/x-gzip"sv},
    Signature{"PK\x03\x04"sv, ""sv, "application/zip"sv},
    // RAR Labs' own signatures (v1.5-4.0 and v5+), not the sniffing standard's.
    Signature{"Rar!\x1A\x07\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"Rar!\x1A\x07\x01\x00"sv, ""sv, "application/x-rar-compressed"sv},
    Signature{"\x00"
              "asm"sv,
              ""sv, "application/wasm"sv},
};

bool Matches(std::string_view data, const Signature& sig) {
    // substr clamps to the data's length, so data shorter than the pattern compares unequal.
    if (sig.mask.empty()) return data.substr(0, sig.pattern.size()) == sig.pattern;
    return MatchMasked(data, sig.pattern, sig.mask);
}

}  // namespace

std::string DetectContentType(std::string_view data) {
    data = data.substr(0, kSniffLen);
    std::size_t firstNonWS = 0;
    while (firstNonWS < data.size() && IsWhiteSpace(static_cast<unsigned char>(data[firstNonWS]))) {
        ++firstNonWS;
    }
    // For data that is all white space this is an empty view, which ends up as plain text.
    std::string_view text = data.substr(firstNonWS);

    for (std::string_view tag : kHtmlTags) {
        if (MatchHtml(text, tag)) return "text/html; charset=utf-8";
    }
    // Unlike the HTML tags, this is case-sensitive and needs no terminator.
    if (text.substr(0, 5) == "<?xml") return "text/xml; charset=utf-8";
    // Signatures are matched against data, not text: " %PDF-" with a leading space is not a PDF.
    for (const Signature& sig : kSignatures) {
        if (Matches(data, sig)) return std::string(sig.type);
    }
    if (MatchMp4(data)) return "video/mp4";
    for (const Signature& sig : kLateSignatures) {
        if (Matches(data, sig)) return std::string(sig.type);
    }
    // Scanning text is enough, as none of the white space skipped counts as binary.
    for (char c : text) {
        if (IsBinary(static_cast<unsigned char>(c))) return "application/octet-stream";
    }
    return "text/plain; charset=utf-8";
}

}  // namespace vandrel::httpd
