#pragma once
// Final names of library files: YYYY.MM.DD.Description.ext, composed from an upload's
// date, description and client-side file name, and the name patterns other units check
// against.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::naming {

// The greatest length of a sanitized description, in bytes.
inline constexpr std::size_t descMax = 64;

struct Date {
    int year;
    int month;
    int day;

    bool operator==(const Date&) const = default;
};

// Today's date in the process's local time zone.
Date Today();

// Reduces free text to 1 to descMax characters of ASCII letters, digits, "_" and "-":
// trimmed, "upload" when nothing is left, one "_" per disallowed character, runs of
// spaces joined by one "_", then cut. Never fails.
std::string SanitizeDesc(std::string_view in);

// The final name, or BadDate ("bad date") for a YYYY-MM-DD date that is no calendar day,
// or Invalid ("invalid final name") when the result would not match the final-name
// pattern. A dateStr in any other layout (empty included) means today; the caller trims it.
Result<std::string> ComposeFinalName(std::string_view dateStr, std::string_view desc, std::string_view origFilename);

// The same with the source of today's date given; it is asked only when dateStr does not
// carry the date.
Result<std::string> ComposeFinalName(std::string_view dateStr, std::string_view desc, std::string_view origFilename,
                                     const std::function<Date()>& today);

// The final-name pattern ^\d{4}\.\d{2}\.\d{2}\.[A-Za-z0-9_-]{1,64}\.[A-Za-z0-9]{1,8}$ over
// the whole text: a trailing line feed fails it. Month and day are not checked as a date.
bool MatchesFinalName(std::string_view name);

// The date layout ^\d{4}-\d{2}-\d{2}$ over the whole text.
bool MatchesDateOnly(std::string_view s);

// Why Jellyfin's library scan would pass over a file at rel (clean, "/"-separated, below a
// library folder), for its owner to read; empty when it would not. The scan skips every
// path a pattern of its IgnorePatterns (Emby.Server.Implementations/Library) matches,
// without regard to case: sample files ("*.sample.mkv"), names starting with a dot,
// folders such as "subs", "metadata" or "extrafanart", and a few more.
std::string ScannerSkips(std::string_view rel);

// Whether an upload's date, when it gives one, is one the service takes: the
// YYYY-MM-DD layout, or "auto" (the day the file itself says it was taken). Anything
// else is a mistake or a probe, refused as "bad date" rather than taken for today.
bool DateGivenIsValid(std::string_view date);

}  // namespace vandrel::naming
