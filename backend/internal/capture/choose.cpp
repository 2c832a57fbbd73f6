/*
 * Turns one ExifTool JSON answer into a calendar day by walking an ordered table of tags and
 * taking the first whose text parses as a plausible date. ParseStamp does the checking; text it
 * refuses passes the turn to the next tag. A local stamp gives its date as written, while a UTC
 * one is turned into an instant and then into a day, by the file's own offset or the caller's
 * LocalDay. Nothing is kept between calls.
 */
#include <ctime>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/capture/capture.hpp"

namespace vandrel::capture {

namespace bj = boost::json;

namespace {

// How a tag's clock reads: the wall clock where it was taken, or UTC by its format's rule.
enum class Clock { Local, Utc };

struct Rule {
    std::string_view key;  // family-1 group and tag, as -G1 names them
    // The reading assumed when the text does not settle it: a trailing "Z" makes a Local tag UTC,
    // and a Utc tag holding a date without a time keeps that date.
    Clock clock;
};

// In the order of the header's list.
constexpr Rule kRules[] = {
    {"ExifIFD:DateTimeOriginal", Clock::Local},   {"IFD0:DateTimeOriginal", Clock::Local},
    {"Keys:CreationDate", Clock::Local},          {"UserData:CreationDate", Clock::Local},
    {"ItemList:CreationDate", Clock::Local},      {"UserData:DateTimeOriginal", Clock::Local},
    {"H264:DateTimeOriginal", Clock::Local},      {"RIFF:DateTimeOriginal", Clock::Local},
    {"XMP-exif:DateTimeOriginal", Clock::Local},  {"ItemList:ContentCreateDate", Clock::Local},
    {"UserData:ContentCreateDate", Clock::Local}, {"ExifIFD:CreateDate", Clock::Local},
    {"XMP-xmp:CreateDate", Clock::Local},         {"XMP-exif:DateTimeDigitized", Clock::Local},
    {"XMP-photoshop:DateCreated", Clock::Local},  {"IPTC:DateCreated", Clock::Local},
    {"QuickTime:CreateDate", Clock::Utc},         {"Matroska:DateTimeOriginal", Clock::Utc},
};

// The file's own offset from UTC, for the UTC-only stamps.
constexpr std::string_view kOffsetKeys[] = {"ExifIFD:OffsetTimeOriginal", "ExifIFD:OffsetTime"};

// The parts of one parsed date text. At most one of utc and hasOffset is set, and without a time
// the clock fields stay zero.
struct Stamp {
    naming::Date date{};
    bool hasTime = false;
    int hour = 0, minute = 0, second = 0;
    bool utc = false;  // ends in "Z"
    bool hasOffset = false;
    // Positive east of UTC, so it is subtracted to get from the wall clock to UTC.
    int offsetSeconds = 0;
};

// Reads exactly n digits starting at at, with no sign or blank accepted. On failure out may hold a
// partial number, so callers must drop it.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + (s[i] - '0');
    }
    return true;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool RealDay(const naming::Date& d) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Before 1900 is no camera's; a zero clock reads 0000:00:00.
    if (d.year < 1900 || d.month < 1 || d.month > 12 || d.day < 1) return false;
    // The month was checked above, so the index stays within the table. 29 February passes in 2024
    // (28 + 1) and fails in 2023.
    return d.day <= kDays[d.month - 1] + (d.month == 2 && IsLeap(d.year) ? 1 : 0);
}

// "+03:00" or "-0530".
std::optional<int> ParseOffset(std::string_view s) {
    if (s.empty() || (s[0] != '+' && s[0] != '-')) return std::nullopt;
    int h = 0, m = 0;
    if (!Digits(s, 1, 2, h)) return std::nullopt;
    std::size_t at = 3;
    if (at < s.size() && s[at] == ':') ++at;
    // The minutes must end the text. In "+03:00" they start at 4 and end at 6, in "-0530" they
    // start at 3 and end at 5; anything after them refuses the offset.
    if (!Digits(s, at, 2, m) || at + 2 != s.size() || h > 14 || m > 59) return std::nullopt;
    // The sign covers hours and minutes alike: "-0530" gives -(18000 + 1800) = -19800.
    return (s[0] == '-' ? -1 : 1) * (h * 3600 + m * 60);
}

// "YYYY:MM:DD", then optionally " HH:MM:SS", fractions, and "Z" or an offset.
std::optional<Stamp> ParseStamp(std::string_view s) {
    Stamp st;
    // The length test comes before s[4] and s[7] are read, so keep this order. Both separators
    // must match: "2020-01-02" passes, "2020-01:02" does not.
    if (!Digits(s, 0, 4, st.date.year) || s.size() < 10 || (s[4] != ':' && s[4] != '-') || s[7] != s[4] ||
        !Digits(s, 5, 2, st.date.month) || !Digits(s, 8, 2, st.date.day))
        return std::nullopt;
    if (!RealDay(st.date)) return std::nullopt;
    std::string_view rest = s.substr(10);
    // A date alone ends here with hasTime false, which later keeps it from being moved between
    // zones.
    if (rest.empty()) return st;
    // Second 60 is let through for leap seconds.
    if ((rest[0] != ' ' && rest[0] != 'T') || rest.size() < 9 || rest[3] != ':' || rest[6] != ':' ||
        !Digits(rest, 1, 2, st.hour) || !Digits(rest, 4, 2, st.minute) || !Digits(rest, 7, 2, st.second) ||
        st.hour > 23 || st.minute > 59 || st.second > 60)
        return std::nullopt;
    st.hasTime = true;
    rest.remove_prefix(9);
    if (!rest.empty() && rest[0] == '.') {
        std::size_t n = 1;
        while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
        rest.remove_prefix(n);
    }
    // What is left must be exactly "Z" or a whole offset; other trailing text refuses the stamp,
    // date included.
    if (rest == "Z") {
        st.utc = true;
    } else if (!rest.empty()) {
        const auto offset = ParseOffset(rest);
        if (!offset) return std::nullopt;
        st.hasOffset = true;
        st.offsetSeconds = *offset;
    }
    // A camera whose clock was never set counts from one of the two epochs.
    const bool zeroClock = (st.date.year == 1970 || st.date.year == 1904) && st.date.month == 1 && st.date.day == 1 &&
                           st.hour == 0 && st.minute == 0 && st.second == 0;
    if (zeroClock) return std::nullopt;
    return st;
}

// Seconds since the epoch of a stamp's wall-clock reading taken as UTC.
std::int64_t AsUtcSeconds(const Stamp& st) {
    std::tm tm{};
    tm.tm_year = st.date.year - 1900;
    tm.tm_mon = st.date.month - 1;
    tm.tm_mday = st.date.day;
    tm.tm_hour = st.hour;
    tm.tm_min = st.minute;
    tm.tm_sec = st.second;
    // timegm ignores the process's time zone, where mktime would apply it and shift the result.
    return static_cast<std::int64_t>(timegm(&tm));
}

naming::Date UtcDay(std::int64_t seconds) {
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// A member of another type counts as absent, since -n can yield bare numbers such as 2010. The
// view points into the parsed document and must not outlive it.
std::optional<std::string_view> StringMember(const bj::object& o, std::string_view key) {
    const bj::value* v = o.if_contains(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(v->get_string().data(), v->get_string().size());
}

}  // namespace

naming::Date ServerLocalDay(std::int64_t utcSeconds) {
    const std::time_t t = static_cast<std::time_t>(utcSeconds);
    std::tm tm{};
    // Uses the zone's rules for that instant, so a July stamp gets summer time even when read in
    // winter.
    localtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

std::optional<Capture> ChooseCaptureDate(std::string_view json, const LocalDay& localDay) {
    boost::system::error_code ec;
    // With an error code, malformed text is reported instead of thrown; "Out of memory!" and an
    // empty answer both end at the check below.
    const bj::value doc = bj::parse(json, ec);
    if (ec) return std::nullopt;
    const bj::object* o = nullptr;
    if (doc.is_array() && doc.get_array().size() == 1 && doc.get_array()[0].is_object())
        o = &doc.get_array()[0].get_object();
    else if (doc.is_object()) o = &doc.get_object();
    if (o == nullptr) return std::nullopt;

    std::optional<int> fileOffset;
    for (const std::string_view key : kOffsetKeys) {
        // An offset that does not parse leaves fileOffset empty, so the second key still gets its
        // turn.
        if (const auto text = StringMember(*o, key); text && !fileOffset) fileOffset = ParseOffset(*text);
    }
    for (const Rule& rule : kRules) {
        const auto text = StringMember(*o, rule.key);
        if (!text) continue;
        const auto st = ParseStamp(*text);
        if (!st) continue;
        // A local stamp with an offset is not UTC here: 23:30 at -07:00 stays on its own day.
        const bool isUtc = st->utc || (rule.clock == Clock::Utc && st->hasTime);
        if (!isUtc) return Capture{st->date, std::string(rule.key)};
        // A UTC stamp with "+00:00" (as ExifTool writes QuickTime's) and the like: back to
        // the instant, then to the file's own clock, or the server's.
        const std::int64_t instant = AsUtcSeconds(*st) - (st->hasOffset ? st->offsetSeconds : 0);
        // Adding the offset and taking the UTC day gives the local day: 21:30 UTC at -05:00 is
        // 16:30 the same day.
        const naming::Date day = fileOffset ? UtcDay(instant + *fileOffset) : localDay(instant);
        return Capture{day, std::string(rule.key)};
    }
    return std::nullopt;
}

}  // namespace vandrel::capture
