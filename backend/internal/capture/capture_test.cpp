/*
 * Feeds literal JSON answers to ChooseCaptureDate and checks which date and tag come back, without
 * starting ExifTool. A single test walks one table, so a new rule or input format is covered by
 * adding a row. It passes AthensDay in place of the default ServerLocalDay, which keeps the
 * results the same whatever time zone the test machine is set to.
 */
#include <gtest/gtest.h>

#include "internal/capture/capture.hpp"

namespace vandrel::capture {
namespace {

// The server's zone in these cases: Athens in summer, three hours ahead of UTC.
naming::Date AthensDay(std::int64_t utcSeconds) {
    // The shift is added first and the sum is then read as UTC, so neither TZ nor the zone
    // database matters: 21:30 UTC becomes 00:30 of the next day. The three hours are fixed and
    // apply to winter stamps too, such as the Matroska one.
    const std::time_t t = static_cast<std::time_t>(utcSeconds + 3 * 3600);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// One row of the table: an answer and what must be chosen from it. An empty date means that no
// date may be found.
struct ChooseCase {
    const char* name;
    const char* json;
    std::optional<naming::Date> date;
    // Compared only when a date is expected; the rows without one leave it empty.
    const char* tag;
};

// Where two keys compete for rank, the preferred one is written last, so a row passes by the order
// of the rules and not by the order in the JSON. The UTC rows sit near midnight, where the zone
// decides the day: 21:30 on the 14th is 00:30 on the 15th at +03:00, 16:30 on the 14th at -05:00
// and 02:30 on the 15th at +05:00.
const ChooseCase kChooseCases[] = {
    {"exif original over create date", R"([{"ExifIFD:CreateDate":"2020:01:02 10:00:00",
        "ExifIFD:DateTimeOriginal":"2020:01:01 23:59:59","ExifIFD:OffsetTimeOriginal":"+02:00"}])",
     naming::Date{2020, 1, 1}, "ExifIFD:DateTimeOriginal"},
    {"exif create date when there is no original", R"([{"ExifIFD:CreateDate":"2020:01:02 10:00:00"}])",
     naming::Date{2020, 1, 2}, "ExifIFD:CreateDate"},
    {"phone video: local creation date over the UTC one",
     R"([{"QuickTime:CreateDate":"2024:07:14 21:30:00+00:00","Keys:CreationDate":"2024:07:15 00:30:00+03:00"}])",
     naming::Date{2024, 7, 15}, "Keys:CreationDate"},
    {"negative offset taken as written", R"([{"Keys:CreationDate":"2024:07:14 23:30:00-07:00"}])",
     naming::Date{2024, 7, 14}, "Keys:CreationDate"},
    {"UTC only, in the server's zone", R"([{"QuickTime:CreateDate":"2024:07:14 21:30:00+00:00"}])",
     naming::Date{2024, 7, 15}, "QuickTime:CreateDate"},
    {"UTC only, with the file's own offset", R"([{"QuickTime:CreateDate":"2024:07:14 21:30:00+00:00",
        "ExifIFD:OffsetTime":"-05:00"}])",
     naming::Date{2024, 7, 14}, "QuickTime:CreateDate"},
    {"UTC only, original offset before the other", R"([{"QuickTime:CreateDate":"2024:07:14 21:30:00+00:00",
        "ExifIFD:OffsetTime":"-05:00","ExifIFD:OffsetTimeOriginal":"+05:00"}])",
     naming::Date{2024, 7, 15}, "QuickTime:CreateDate"},
    {"matroska's Z", R"([{"Matroska:DateTimeOriginal":"2010:02:03 22:17:48Z"}])", naming::Date{2010, 2, 4},
     "Matroska:DateTimeOriginal"},
    {"AVCHD with its offset", R"([{"H264:DateTimeOriginal":"2008:12:31 23:16:24+01:00"}])", naming::Date{2008, 12, 31},
     "H264:DateTimeOriginal"},
    {"AVI", R"([{"RIFF:DateTimeOriginal":"2009:10:27 12:14:00"}])", naming::Date{2009, 10, 27},
     "RIFF:DateTimeOriginal"},
    {"XMP original with a Z is UTC", R"([{"XMP-exif:DateTimeOriginal":"2019:05:05 22:00:00Z"}])",
     naming::Date{2019, 5, 6}, "XMP-exif:DateTimeOriginal"},
    {"IPTC date only", R"([{"IPTC:DateCreated":"2004:02:26"}])", naming::Date{2004, 2, 26}, "IPTC:DateCreated"},
    {"EXIF before IPTC", R"([{"IPTC:DateCreated":"2004:02:26","ExifIFD:DateTimeOriginal":"2001:05:19 18:36:41"}])",
     naming::Date{2001, 5, 19}, "ExifIFD:DateTimeOriginal"},
    {"a blank original passes to the next", R"([{"ExifIFD:DateTimeOriginal":"    :  :     :  :  ",
        "ExifIFD:CreateDate":"2011:11:11 11:11:11"}])",
     naming::Date{2011, 11, 11}, "ExifIFD:CreateDate"},
    {"zero clock", R"([{"ExifIFD:DateTimeOriginal":"0000:00:00 00:00:00"}])", std::nullopt, ""},
    {"QuickTime epoch", R"([{"QuickTime:CreateDate":"1904:01:01 00:00:00+00:00"}])", std::nullopt, ""},
    {"Unix epoch", R"([{"ExifIFD:DateTimeOriginal":"1970:01:01 00:00:00"}])", std::nullopt, ""},
    {"no calendar day", R"([{"ExifIFD:DateTimeOriginal":"2023:02:29 10:00:00"}])", std::nullopt, ""},
    {"leap day", R"([{"ExifIFD:DateTimeOriginal":"2024:02:29 10:00:00"}])", naming::Date{2024, 2, 29},
     "ExifIFD:DateTimeOriginal"},
    {"a year alone", R"([{"ItemList:ContentCreateDate":2010}])", std::nullopt, ""},
    {"a number where text belongs", R"([{"ExifIFD:DateTimeOriginal":20200101}])", std::nullopt, ""},
    {"trailing rubbish", R"([{"ExifIFD:DateTimeOriginal":"2020:01:01 10:00:00 and more"}])", std::nullopt, ""},
    {"a tag of no interest", R"([{"File:FileModifyDate":"2020:01:01 10:00:00+00:00"}])", std::nullopt, ""},
    {"no file", R"([])", std::nullopt, ""},
    {"an error", R"([{"SourceFile":"/x","Error":"File format error"}])", std::nullopt, ""},
    {"not JSON", "Out of memory!", std::nullopt, ""},
    {"nothing", "", std::nullopt, ""},
};

TEST(ChooseCaptureDateTest, Table) {
    for (const ChooseCase& c : kChooseCases) {
        SCOPED_TRACE(c.name);
        const auto got = ChooseCaptureDate(c.json, AthensDay);
        // This must hold before either optional is read below. A mismatch ends the whole test,
        // leaving later rows unchecked, while a wrong date or tag is reported and the loop goes
        // on.
        ASSERT_EQ(got.has_value(), c.date.has_value());
        if (!got) continue;
        EXPECT_EQ(got->date, *c.date) << got->date.year << "-" << got->date.month << "-" << got->date.day;
        EXPECT_EQ(got->tag, c.tag);
    }
}

}  // namespace
}  // namespace vandrel::capture
