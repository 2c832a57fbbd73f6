/*
 * Builds and checks the dated names of library files, and tells whether Jellyfin's scan would skip
 * a path. ComposeFinalName joins a date, a description cleaned by SanitizeDesc and the extension
 * of the client's file name, then puts the result through MatchesFinalName, so composing and
 * checking share one pattern. ScannerSkips works apart from that: it walks a path element by
 * element and asks WhySkipped about them. Nothing here keeps state between calls.
 */
#include "internal/naming/naming.hpp"

#include <cctype>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

#include "internal/text/text.hpp"

namespace vandrel::naming {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAlnum(char c) { return IsDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDescChar(char c) { return IsAlnum(c) || c == '_' || c == '-'; }

// True for empty text, so callers check the length themselves.
template <class Pred>
bool AllOf(std::string_view s, Pred pred) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool AllDigits(std::string_view s) { return AllOf(s, IsDigit); }

int ToInt(std::string_view digits) { return static_cast<int>(text::ParseDecimal(digits).value_or(0)); }

// A day the calendar has: month 1 to 12, day 1 to the month's length in that year.
bool IsRealDate(const Date& d) {
    using namespace std::chrono;
    // Two digits give at most 99, which month and day can hold, and ok() then judges: 2024-02-29
    // passes, 2023-02-29 does not.
    return year_month_day{year{d.year}, month{static_cast<unsigned>(d.month)}, day{static_cast<unsigned>(d.day)}}.ok();
}

// The text after the last "." of the final path element, lower-cased; "bin" when empty.
std::string Extension(std::string_view filename) {
    std::string ext;
    // Reads from the end, so the last dot wins: "a.tar.GZ" gives "gz". Meeting a slash first means
    // the final element has no dot, so "v1.2/clip" gives "bin".
    for (std::size_t i = filename.size(); i > 0; --i) {
        const char c = filename[i - 1];
        if (c == '/') break;
        if (c == '.') {
            ext = text::ToLower(filename.substr(i));
            break;
        }
    }
    return ext.empty() ? "bin" : ext;
}

}  // namespace

Date Today() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0: 124 and 2 mean March 2024.
    return Date{local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
}

std::string SanitizeDesc(std::string_view in) {
    std::string_view trimmed = text::TrimSpace(in);
    if (trimmed.empty()) trimmed = "upload";

    // One "_" per disallowed character, however many bytes it takes.
    std::string allowed;
    for (std::size_t i = 0; i < trimmed.size();) {
        const text::Rune r = text::DecodeRune(trimmed, i);
        const char c = trimmed[i];
        // For a character of several bytes c is just the first one, so the size is tested too.
        // Spaces survive this pass for Fields to split on.
        allowed.push_back(r.size == 1 && (IsDescChar(c) || c == ' ') ? c : '_');
        i += r.size;
    }

    std::string out;
    // Runs of spaces collapse here, while underscores from the first pass stay: "a:  b" becomes
    // "a_  b" and then "a__b".
    for (std::string_view piece : text::Fields(allowed)) {
        if (!out.empty()) out += '_';
        out += piece;
    }
    // The text is ASCII by now, so the cut cannot split a character.
    if (out.size() > descMax) out.resize(descMax);
    return out;
}

Result<std::string> ComposeFinalName(std::string_view dateStr, std::string_view desc, std::string_view origFilename) {
    return ComposeFinalName(dateStr, desc, origFilename, Today);
}

Result<std::string> ComposeFinalName(std::string_view dateStr, std::string_view desc, std::string_view origFilename,
                                     const std::function<Date()>& today) {
    const std::string ext = Extension(origFilename);

    Date date{};
    if (MatchesDateOnly(dateStr)) {
        date = Date{ToInt(dateStr.substr(0, 4)), ToInt(dateStr.substr(5, 2)), ToInt(dateStr.substr(8, 2))};
        // A date in the right layout that does not exist is an error and does not fall back to
        // today.
        if (!IsRealDate(date)) return BadDateError("bad date");
    } else {
        date = today();
    }

    std::string name = fmt::format("{:04}.{:02}.{:02}.{}.{}", date.year, date.month, date.day, SanitizeDesc(desc), ext);
    // The description fits the pattern by now, so what this refuses in practice is an extension
    // such as "jpeg~" or one longer than eight characters.
    if (!MatchesFinalName(name)) return InvalidError("invalid final name");
    return name;
}

bool MatchesFinalName(std::string_view name) {
    // The fixed date prefix "dddd.dd.dd." takes eleven bytes.
    if (name.size() < 11) return false;
    if (!AllDigits(name.substr(0, 4)) || name[4] != '.' || !AllDigits(name.substr(5, 2)) || name[7] != '.' ||
        !AllDigits(name.substr(8, 2)) || name[10] != '.') {
        return false;
    }
    // Neither the description nor the extension may hold a ".", so the next one splits them.
    const std::string_view rest = name.substr(11);
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view descPart = rest.substr(0, dot);
    // For "2024.03.05.a.b.jpg" this is "b.jpg", whose dot fails IsAlnum.
    const std::string_view extPart = rest.substr(dot + 1);
    return descPart.size() >= 1 && descPart.size() <= descMax && AllOf(descPart, IsDescChar) && extPart.size() >= 1 &&
           extPart.size() <= 8 && AllOf(extPart, IsAlnum);
}

// Checks the layout alone: "2024-02-30" passes here and is refused by ComposeFinalName.
bool DateGivenIsValid(std::string_view date) { return date == "auto" || MatchesDateOnly(date); }

bool MatchesDateOnly(std::string_view s) {
    return s.size() == 10 && AllDigits(s.substr(0, 4)) && s[4] == '-' && AllDigits(s.substr(5, 2)) && s[7] == '-' &&
           AllDigits(s.substr(8, 2));
}

namespace {

// Names Jellyfin skips as a whole, as a folder on the way or as the file itself.
constexpr std::string_view kSkippedNames[] = {
    "metadata",   "ps3_update", "ps3_vprm",     "extrafanart",  "extrathumbs",
    "lost+found", "subs",       "temprec",      "tempsbe",      "eadir",
    "@eadir",     "#recycle",   "@recycle",     "$recycle.bin", "system volume information",
    "thumbs.db",  "small.jpg",  "albumart.jpg",
};

// Jellyfin's sample files: "sample." or "<anything>.sample." and one to five characters
// to the end, the same for its Hungarian word; and everything in a folder of that name.
bool IsSample(std::string_view name, bool isFolder) {
    for (const std::string_view word : {std::string_view("sample"), std::string_view("minta")}) {
        if (isFolder && name == word) return true;
        // Later occurrences count too: in "sample.x.sample.mkv" the first leaves 13 characters and
        // fails, the second leaves ".mkv" and matches.
        for (std::size_t at = name.find(word); at != std::string_view::npos; at = name.find(word, at + 1)) {
            if (at > 0 && name[at - 1] != '.') continue;
            // A dot and one to five characters make 2 to 6. The lower bound also keeps the index
            // in the next line within name.
            const std::size_t rest = name.size() - (at + word.size());
            if (rest >= 2 && rest <= 6 && name[at + word.size()] == '.') return true;
        }
    }
    return false;
}

// Expects name in lower case, like the names it is compared with. The result points to a literal,
// so it outlives name; empty means not skipped.
std::string_view WhySkipped(std::string_view name, bool isFolder) {
    if (name.starts_with('.')) return "names that start with a dot";
    for (const std::string_view skipped : kSkippedNames)
        if (name == skipped) return isFolder ? "folders of that name" : "files of that name";
    if (IsSample(name, isFolder)) return "sample files";
    if (name.ends_with(".trickplay")) return "trickplay images";
    if (name.ends_with(".bts") || name.ends_with(".sync")) return "the files of sync programs";
    return {};
}

}  // namespace

std::string ScannerSkips(std::string_view rel) {
    std::string lower(rel);
    // Works byte by byte, so positions in lower also hold in rel. The cast is needed because
    // tolower is undefined for negative char values other than EOF.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = lower.find('/', pos);
        const bool isFolder = slash != std::string::npos;
        const std::size_t end = isFolder ? slash : lower.size();
        // The first skipped element decides: "Films/Subs/a.mkv" gets past "films" and stops at the
        // folder "subs", shown to the owner as "Subs".
        const std::string_view why = WhySkipped(std::string_view(lower).substr(pos, end - pos), isFolder);
        if (!why.empty()) {
            const std::string_view shown = rel.substr(pos, end - pos);
            return fmt::format("Jellyfin will not show this file: its library scan passes over {} (\"{}\")", why,
                               shown);
        }
        if (!isFolder) return {};
        pos = slash + 1;
    }
}

}  // namespace vandrel::naming
