/*
 * Feeds sample bodies to DetectContentType and compares the whole returned label, charset
 * included. The table drives a parameterized test, so each row runs and fails on its own under a
 * name made from its description. Besides plain signatures, the rows pin near misses and the edge
 * of the sniffed prefix.
 */
#include "internal/httpd/sniff.hpp"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

namespace vandrel::httpd {
namespace {

using namespace std::string_literals;

// One row: data is a std::string, not a C string, because many signatures contain zero bytes.
struct SniffCase {
    // Must stay unique after CaseName has replaced its punctuation, since GoogleTest rejects
    // duplicate parameter names.
    const char* desc;
    std::string data;
    const char* type;
};

// The s suffix keeps embedded zeros; without it the icon row would be cut to an empty string. Some
// literals are split because a hex escape takes every hex digit after it: "\x18" joined to "ftyp"
// would swallow the f. In the mp4 rows the first four bytes are the box size: 0x18 is 24, which
// the data holds, while 0x40 is 64 and exceeds the 24 bytes present. The two long rows put the
// binary byte at index 512, just outside kSniffLen, and at index 511, the last one inside.
const SniffCase kSniffCases[] = {
    {"empty", ""s, "text/plain; charset=utf-8"},
    {"binary", "\x01\x02\x03"s, "application/octet-stream"},
    {"html mixed case", "<HtMl><bOdY>blah blah blah</body></html>"s, "text/html; charset=utf-8"},
    {"html upper case", "<HTML></HTML>"s, "text/html; charset=utf-8"},
    {"doctype after blanks", "   <!DOCTYPE HTML>..."s, "text/html; charset=utf-8"},
    {"html after CRLF", "\r\n<html>..."s, "text/html; charset=utf-8"},
    {"tag then space", "<p class=x>hi"s, "text/html; charset=utf-8"},
    {"comment", "<!-- x -->"s, "text/html; charset=utf-8"},
    {"tag needs a terminator", "<ABBR>x</ABBR>"s, "text/plain; charset=utf-8"},
    {"tag at end of data", "<B"s, "text/plain; charset=utf-8"},
    {"plain text", "This is not HTML. It has \xE2\x98\x83 though."s, "text/plain; charset=utf-8"},
    {"xml", "\n<?xml!"s, "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.4"s, "application/pdf"},
    {"pdf after blank is text", " %PDF-1.4"s, "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0"s, "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhi"s, "text/plain; charset=utf-8"},
    {"windows icon", "\x00\x00\x01\x00"s, "image/x-icon"},
    {"windows cursor", "\x00\x00\x02\x00"s, "image/x-icon"},
    {"bmp", "BM..."s, "image/bmp"},
    {"gif 87a", "GIF87a"s, "image/gif"},
    {"gif 89a", "GIF89a..."s, "image/gif"},
    {"webp", "RIFF\x00\x00\x00\x00WEBPVP"s, "image/webp"},
    {"png", "\x89PNG\x0D\x0A\x1A\x0A"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF"s, "image/jpeg"},
    {"au", ".snd\x00\x00\x00\x18"s, "audio/basic"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"mp3", "ID3\x03\x00\x00\x00\x00\x0f"s, "audio/mpeg"},
    {"wav", "RIFFb\xb8\x00\x00WAVEfmt \x12\x00\x00\x00\x06"s, "audio/wave"},
    {"aiff",
     "FORM\x00\x00\x00\x00"
     "AIFFCOMM\x00\x00\x00\x12\x00\x01"s,
     "audio/aiff"},
    {"ogg", "OggS\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x7e\x46"s, "application/ogg"},
    {"not ogg", "oggS\x00"s, "application/octet-stream"},
    {"mp4",
     "\x00\x00\x00\x18"
     "ftypmp42\x00\x00\x00\x00mp42isom<\x06t\xbfmdat"s,
     "video/mp4"},
    {"mp4 box larger than data",
     "\x00\x00\x00\x40"
     "ftypmp42\x00\x00\x00\x00mp42isom"s,
     "application/octet-stream"},
    {"avi",
     "RIFF,O\n\x00"
     "AVI LIST"s,
     "video/avi"},
    {"webm", "\x1A\x45\xDF\xA3\x01"s, "video/webm"},
    {"embedded opentype", std::string(34, '\x01') + "LP"s, "application/vnd.ms-fontobject"},
    {"ttf", "\x00\x01\x00\x00\x00\x17\x01\x00"s, "font/ttf"},
    {"otf", "OTTO\x00\x0e\x00\x80"s, "font/otf"},
    {"font collection", "ttcf\x00\x01"s, "font/collection"},
    {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
    {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04"s, "application/zip"},
    {"rar 4", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
    {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
    {"not rar", "Rar \x1A\x07\x00"s, "application/octet-stream"},
    {"wasm", "\x00\x61\x73\x6d\x01\x00"s, "application/wasm"},
    {"json is text", "{\"ok\":true}\n"s, "text/plain; charset=utf-8"},
    {"binary byte past 512 is not seen", std::string(512, 'a') + "\x01"s, "text/plain; charset=utf-8"},
    {"binary byte within 512", std::string(511, 'a') + "\x01"s, "application/octet-stream"},
    {"escape byte is text", "\x1B[0m"s, "text/plain; charset=utf-8"},
};

// GoogleTest finds this by argument-dependent lookup and prints the description instead of the raw
// bytes of the struct.
void PrintTo(const SniffCase& c, std::ostream* os) { *os << c.desc; }

class SniffTest : public ::testing::TestWithParam<SniffCase> {};

TEST_P(SniffTest, DetectsType) { EXPECT_EQ(DetectContentType(GetParam().data), GetParam().type) << GetParam().desc; }

// GoogleTest accepts only letters, digits and underscores here, so "utf-16be bom" becomes
// "utf_16be_bom".
std::string CaseName(const ::testing::TestParamInfo<SniffCase>& info) {
    std::string name = info.param.desc;
    for (char& c : name) {
        // The cast matters because isalnum is undefined for negative char values other than EOF.
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    return name;
}

// CaseName replaces the default numeric suffixes, so a single row can be picked by a filter such
// as "*gif_87a".
INSTANTIATE_TEST_SUITE_P(Signatures, SniffTest, ::testing::ValuesIn(kSniffCases), CaseName);

}  // namespace
}  // namespace vandrel::httpd
