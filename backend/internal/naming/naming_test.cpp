/*
 * Checks how a final name is composed from a date, a description and an original file name, and
 * which strings the matching functions accept. Tables of cases feed parameterized suites that
 * compare each result with the expected name, error or verdict. The composer takes its clock as a
 * callable, so most cases pass a fixed day and expect constant names. The last tests run the same
 * functions over a JSON table of cases, then compare the reasons ScannerSkips gives for a list of
 * paths.
 */
#include "internal/naming/naming.hpp"

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/text/text.hpp"

namespace vandrel::naming {
namespace {

// The shared JSON cases state this day too, in "today", and SharedCasesTest.Compose asserts it, so
// the two have to change together.
Date Sep8() { return Date{2025, 9, 8}; }

// An empty wantErr marks a row that must succeed; a row that must fail leaves want empty, and want
// is then not looked at.
struct ComposeCase {
    std::string dateStr;
    std::string desc;
    std::string origFilename;
    std::string want;     // the final name, when it succeeds
    std::string wantErr;  // the error text, when it fails
    // Compared in failing rows only, so the successful ones leave it at its default.
    Code wantCode = Code::Unknown;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter, so it has to stay
// in the namespace of ComposeCase.
void PrintTo(const ComposeCase& c, std::ostream* os) {
    *os << text::Quote(c.dateStr) << " " << text::Quote(c.desc) << " " << text::Quote(c.origFilename);
}

class ComposeTest : public ::testing::TestWithParam<ComposeCase> {};

TEST_P(ComposeTest, ComposesWithTodayAsSep8) {
    const ComposeCase& c = GetParam();
    const Result<std::string> got = ComposeFinalName(c.dateStr, c.desc, c.origFilename, Sep8);
    if (c.wantErr.empty()) {
        // An ASSERT leaves the test here on failure; going on would dereference a Result that
        // holds an Error, and std::get throws on that.
        ASSERT_TRUE(got.ok()) << got.error().message;
        EXPECT_EQ(*got, c.want);
        // Holds the composer and the pattern together: a name that one returns, the other must
        // accept.
        EXPECT_TRUE(MatchesFinalName(*got));
    } else {
        ASSERT_FALSE(got.ok()) << *got;
        EXPECT_EQ(got.error().message, c.wantErr);
        EXPECT_EQ(got.error().code, c.wantCode);
    }
}

// A date in the right layout must exist, so "2023-02-29" fails, while "2024-1-5" misses the layout
// and falls back to today. In the description, outer white space goes, an inner run of it becomes
// one "_", and any other disallowed character becomes one "_" each: "a && b" gives "a____b", but
// "my   holiday" gives "my_holiday". The extension follows the last dot of the last path part, in
// lower case, or is "bin" when there is none. One that is too long or holds a "-" is an error and
// does not turn into "bin".
INSTANTIATE_TEST_SUITE_P(
    WorkedExamples, ComposeTest,
    ::testing::Values(
        ComposeCase{"2024-03-09", "Summer trip", "IMG_0001.JPG", "2024.03.09.Summer_trip.jpg", ""},
        ComposeCase{"", "  Birthday: cake & games!  ", "video.mov", "2025.09.08.Birthday__cake___games_.mov", ""},
        ComposeCase{"2024-02-29", "Leap day", "scan.PNG", "2024.02.29.Leap_day.png", ""},
        ComposeCase{"2023-02-29", "Leap day", "scan.png", "", "bad date", Code::BadDate},
        ComposeCase{"2024-13-01", "x", "a.png", "", "bad date", Code::BadDate},
        ComposeCase{"2024-04-31", "x", "a.png", "", "bad date", Code::BadDate},
        ComposeCase{"2024-1-5", "x", "a.png", "2025.09.08.x.png", ""},
        ComposeCase{"yesterday", "x", "a.png", "2025.09.08.x.png", ""},
        ComposeCase{"2024-03-09", "   ", "notes", "2024.03.09.upload.bin", ""},
        ComposeCase{"2024-03-09",
                    "\xc3\x9cn\xc3\xaf"
                    "code Caf\xc3\xa9",
                    "a.JPEG", "2024.03.09._n_code_Caf_.jpeg", ""},
        ComposeCase{"2024-03-09", "a\tb", "archive.tar.gz", "2024.03.09.a_b.gz", ""},
        ComposeCase{"2024-03-09", "a && b", "x.jpg", "2024.03.09.a____b.jpg", ""},
        ComposeCase{"2024-03-09", "my   holiday", "photos.d/README", "2024.03.09.my_holiday.bin", ""},
        ComposeCase{"2024-03-09", "Trip", ".bashrc", "2024.03.09.Trip.bashrc", ""},
        ComposeCase{"2024-03-09", "Trip", "trailingdot.", "2024.03.09.Trip.bin", ""},
        ComposeCase{"2024-03-09", "Trip", "clip.mpeg4video", "", "invalid final name", Code::Invalid},
        ComposeCase{"2024-03-09", "Trip", "scan.pdf-1", "", "invalid final name", Code::Invalid},
        ComposeCase{"2024-03-09", std::string(70, 'x'), "x.jpg", "2024.03.09." + std::string(64, 'x') + ".jpg", ""}));

// The date is not trimmed: a leading space or a trailing newline breaks the layout, and today is
// used. Leap years follow the Gregorian rule, so 1900 has no 29 February while 2000 and year 0000
// do. Eight characters is the longest extension accepted. It is lowered before it is checked,
// which is why a non-ASCII letter can pass if its lower case is ASCII, while the accented one
// stays non-ASCII and is refused.
INSTANTIATE_TEST_SUITE_P(FurtherEdges, ComposeTest,
                         ::testing::Values(
                             // The date is checked before the name, so both faults report the date.
                             ComposeCase{"2023-02-29", "x", "clip.mpeg4video", "", "bad date", Code::BadDate},
                             ComposeCase{"2024-03-09\n", "x", "a.png", "2025.09.08.x.png", ""},
                             ComposeCase{" 2024-03-09", "x", "a.png", "2025.09.08.x.png", ""},
                             ComposeCase{"2024-00-10", "x", "a.png", "", "bad date", Code::BadDate},
                             ComposeCase{"2024-05-00", "x", "a.png", "", "bad date", Code::BadDate},
                             ComposeCase{"2024-12-31", "x", "a.png", "2024.12.31.x.png", ""},
                             ComposeCase{"1900-02-29", "x", "a.png", "", "bad date", Code::BadDate},
                             ComposeCase{"2000-02-29", "x", "a.png", "2000.02.29.x.png", ""},
                             ComposeCase{"0000-02-29", "x", "a.png", "0000.02.29.x.png", ""},
                             ComposeCase{"2024-03-09", "x", "", "2024.03.09.x.bin", ""},
                             ComposeCase{"2024-03-09", "x", "dir.v2/file", "2024.03.09.x.bin", ""},
                             ComposeCase{"2024-03-09", "x", "a.12345678", "2024.03.09.x.12345678", ""},
                             ComposeCase{"2024-03-09", "x", "a.\xc3\x89T", "", "invalid final name", Code::Invalid},
                             ComposeCase{"2024-03-09", "x", "a.\xe2\x84\xaa", "2024.03.09.x.k",
                                         ""},  // KELVIN SIGN lowers to k
                             ComposeCase{"2024-03-09", "x", "a.\xff", "", "invalid final name", Code::Invalid}));

// The clock is a callable and not a ready value, so it need not be read when the caller gives a
// date.
TEST(ComposeFinalNameTest, AsksForTodayOnlyWithoutADate) {
    int calls = 0;
    const auto today = [&calls] {
        ++calls;
        return Sep8();
    };
    ASSERT_TRUE(ComposeFinalName("2024-03-09", "x", "a.png", today).ok());
    EXPECT_EQ(calls, 0);
    ASSERT_TRUE(ComposeFinalName("", "x", "a.png", today).ok());
    // The counter runs over both calls, so 1 means that the second one read the clock exactly
    // once.
    EXPECT_EQ(calls, 1);
}

TEST(ComposeFinalNameTest, YearAboveFourDigitsIsInvalid) {
    // The day exists, but it would give "10000.01.01.x.png", and the pattern takes exactly four
    // digits for the year. Hence the code is Invalid and not BadDate.
    const Result<std::string> got = ComposeFinalName("", "x", "a.png", [] { return Date{10000, 1, 1}; });
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "invalid final name");
    EXPECT_EQ(got.error().code, Code::Invalid);
}

TEST(ComposeFinalNameTest, PlainFormUsesTheLocalClock) {
    const Date today = Today();
    const Result<std::string> got = ComposeFinalName("", "x", "a.png");
    ASSERT_TRUE(got.ok()) << got.error().message;
    // Only the year is compared, so midnight passing between the two clock reads does not matter
    // within a year.
    EXPECT_EQ(got->substr(0, 4), std::to_string(today.year));
    EXPECT_TRUE(MatchesFinalName(*got));
}

struct SanitizeCase {
    std::string in;
    std::string want;
};

void PrintTo(const SanitizeCase& c, std::ostream* os) { *os << text::Quote(c.in); }

class SanitizeTest : public ::testing::TestWithParam<SanitizeCase> {};

TEST_P(SanitizeTest, Sanitizes) { EXPECT_EQ(SanitizeDesc(GetParam().in), GetParam().want); }

// "upload" replaces a text that is empty after trimming, not one made up of disallowed characters:
// "!!!" gives "___". A four-byte emoji counts as one character, whereas invalid UTF-8 gives one
// "_" per byte. The cut to 64 comes after the replacement, and the end is not trimmed again: 63
// letters and " y" make 65 characters, and the "_" stays last. Some literals are split because a
// hex escape would otherwise take the following "b" as another digit.
INSTANTIATE_TEST_SUITE_P(Texts, SanitizeTest,
                         ::testing::Values(SanitizeCase{"!!!", "___"}, SanitizeCase{"", "upload"},
                                           SanitizeCase{" \t\n ", "upload"},
                                           // U+3000 and U+00A0 are white space, so trimming removes them.
                                           SanitizeCase{"\xe3\x80\x80x\xc2\xa0", "x"},
                                           // Inside the text they are disallowed characters, one "_" each.
                                           SanitizeCase{"a\xc2\xa0"
                                                        "b",
                                                        "a_b"},
                                           SanitizeCase{"a\xff\xfe"
                                                        "b",
                                                        "a__b"},
                                           SanitizeCase{"\xf0\x9f\x98\x80", "_"},
                                           SanitizeCase{"keep_this-Name9", "keep_this-Name9"},
                                           SanitizeCase{"a.b/c", "a_b_c"}, SanitizeCase{"a  -  b", "a_-_b"},
                                           SanitizeCase{std::string(63, 'x') + " y", std::string(63, 'x') + "_"}));

// Serves the three suites below, whose functions each turn one string into a yes or no.
struct MatchCase {
    std::string in;
    bool want;
};

void PrintTo(const MatchCase& c, std::ostream* os) { *os << text::Quote(c.in); }

class FinalNamePatternTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FinalNamePatternTest, Matches) { EXPECT_EQ(MatchesFinalName(GetParam().in), GetParam().want) << GetParam().in; }

// The pattern looks at the layout and not the calendar, so month 99 passes. The description takes
// 1 to 64 characters and the extension 1 to 8 letters or digits, in either case, although the
// composer itself writes lower case. The whole string has to match: a newline at either end or a
// second extension is refused.
INSTANTIATE_TEST_SUITE_P(
    Names, FinalNamePatternTest,
    ::testing::Values(MatchCase{"2024.03.09.Trip.jpg", true}, MatchCase{"2024.99.99.a-b_C.JPG", true},
                      MatchCase{"0000.00.00.x.1", true}, MatchCase{"2024.03.09." + std::string(64, 'x') + ".jpg", true},
                      MatchCase{"2024.03.09." + std::string(65, 'x') + ".jpg", false},
                      MatchCase{"2024.03.09.x.12345678", true}, MatchCase{"2024.03.09.x.123456789", false},
                      MatchCase{"2024.03.09.Trip.jpg\n", false}, MatchCase{"\n2024.03.09.Trip.jpg", false},
                      MatchCase{"2024.03.09..jpg", false}, MatchCase{"2024.03.09.Trip.", false},
                      MatchCase{"2024.03.09.Trip", false}, MatchCase{"2024.03.09.Trip.tar.gz", false},
                      MatchCase{"2024.3.09.Trip.jpg", false}, MatchCase{"20240.03.09.Trip.jpg", false},
                      MatchCase{"2024-03-09.Trip.jpg", false}, MatchCase{"2024.03.09.Tr p.jpg", false},
                      MatchCase{"2024.03.09.Trip.jp-g", false}, MatchCase{"2024.03.09.Caf\xc3\xa9.jpg", false},
                      MatchCase{"2024.03.09.a/b.jpg", false}, MatchCase{"", false}));

// A fixture of its own, because an instantiation runs every TEST_P of the fixture it names;
// sharing one would send these dates through MatchesFinalName as well.
class DateGivenTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(DateGivenTest, Valid) { EXPECT_EQ(DateGivenIsValid(GetParam().in), GetParam().want) << GetParam().in; }

// Besides the date layout, only the exact word "auto" passes. The empty string is refused here,
// although ComposeFinalName takes it to mean today.
INSTANTIATE_TEST_SUITE_P(
    Dates, DateGivenTest,
    ::testing::Values(MatchCase{"2024-03-09", true}, MatchCase{"auto", true},
                      MatchCase{"2024-02-30", true},  // the layout; ComposeFinalName says "bad date"
                      MatchCase{"../../..", false}, MatchCase{"AUTO", false}, MatchCase{"auto ", false},
                      MatchCase{"today", false}, MatchCase{"2024.03.09", false}, MatchCase{"09/03/2024", false},
                      MatchCase{"2024-03-09T10:00", false}, MatchCase{"", false}));

class DateOnlyPatternTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(DateOnlyPatternTest, Matches) { EXPECT_EQ(MatchesDateOnly(GetParam().in), GetParam().want) << GetParam().in; }

// Layout alone again: four, two and two digits with hyphens and nothing around them, so
// "0000-99-99" matches.
INSTANTIATE_TEST_SUITE_P(Dates, DateOnlyPatternTest,
                         ::testing::Values(MatchCase{"2024-03-09", true}, MatchCase{"0000-99-99", true},
                                           MatchCase{"2024-3-09", false}, MatchCase{"2024-03-9", false},
                                           MatchCase{"2024-03-09\n", false}, MatchCase{" 2024-03-09", false},
                                           MatchCase{"2024/03/09", false}, MatchCase{"202a-03-09", false},
                                           MatchCase{"", false}));

// The table of cases that the page's own tests run too (web/test/naming.test.js), so that
// the page and the server cannot drift apart.
boost::json::object LoadSharedCases() {
    std::ifstream in(VANDREL_NAMING_CASES, std::ios::binary);
    if (!in) {
        // ADD_FAILURE and not an ASSERT, since a fatal assertion can only be used in a function
        // that returns void.
        ADD_FAILURE() << "cannot read " << VANDREL_NAMING_CASES;
        // The caller goes on with an empty object and fails there too, at its check of "today" or
        // at the first missing list.
        return {};
    }
    std::stringstream text;
    text << in.rdbuf();
    // With an error code passed in, parse reports malformed JSON through it and does not throw, so
    // the message below can name the file.
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(text.str(), ec);
    if (ec || !v.is_object()) {
        ADD_FAILURE() << VANDREL_NAMING_CASES << ": " << (ec ? ec.message() : "not a JSON object");
        return {};
    }
    return v.as_object();
}

// A missing key and a value of another type both read as "", so a shared case without a "date" is
// composed as one with no date.
std::string Str(const boost::json::object& o, std::string_view key) {
    const boost::json::value* v = o.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

TEST(SharedCasesTest, Compose) {
    const boost::json::object cases = LoadSharedCases();
    ASSERT_EQ(Str(cases, "today"), "2025-09-08");
    const boost::json::value* list = cases.if_contains("compose");
    // An empty list would let the loop below pass without checking anything.
    ASSERT_TRUE(list && list->is_array() && !list->as_array().empty());
    for (const boost::json::value& item : list->as_array()) {
        const boost::json::object& c = item.as_object();
        // Adds the inputs of the current row to any failure reported in this pass of the loop.
        SCOPED_TRACE(text::Quote(Str(c, "date")) + " " + text::Quote(Str(c, "desc")) + " " +
                     text::Quote(Str(c, "filename")));
        const Result<std::string> got = ComposeFinalName(Str(c, "date"), Str(c, "desc"), Str(c, "filename"), Sep8);
        // The presence of "error" decides which outcome is expected. Only the message is compared,
        // as the rows are not read for a code; ComposeTest covers the codes.
        if (c.contains("error")) {
            ASSERT_FALSE(got.ok()) << *got;
            EXPECT_EQ(got.error().message, Str(c, "error"));
        } else {
            ASSERT_TRUE(got.ok()) << got.error().message;
            EXPECT_EQ(*got, Str(c, "name"));
        }
    }
}

TEST(SharedCasesTest, SanitizeAndPatterns) {
    const boost::json::object cases = LoadSharedCases();
    std::size_t seen = 0;
    // Unlike if_contains, at() throws on a missing key, so a file that lacks one of the three
    // lists fails the test.
    for (const boost::json::value& item : cases.at("sanitize").as_array()) {
        const boost::json::object& c = item.as_object();
        EXPECT_EQ(SanitizeDesc(Str(c, "in")), Str(c, "out")) << text::Quote(Str(c, "in"));
        ++seen;
    }
    for (const boost::json::value& item : cases.at("finalName").as_array()) {
        const boost::json::object& c = item.as_object();
        EXPECT_EQ(MatchesFinalName(Str(c, "name")), c.at("match").as_bool()) << text::Quote(Str(c, "name"));
        ++seen;
    }
    for (const boost::json::value& item : cases.at("dateOnly").as_array()) {
        const boost::json::object& c = item.as_object();
        EXPECT_EQ(MatchesDateOnly(Str(c, "text")), c.at("match").as_bool()) << text::Quote(Str(c, "text"));
        ++seen;
    }
    // Counts the rows of all three lists together: at least 31 must have run, so a table cut short
    // does not pass unnoticed.
    EXPECT_GT(seen, 30u);
}

TEST(ScannerSkipsTest, Table) {
    struct Case {
        const char* rel;
        const char* why;  // nullptr: shown
    };
    // Names are compared whole, so "samples", "my_sample" and "subsidiary" are shown. Folders
    // count at any depth, and the reason quotes the path part at fault as it is spelled in the
    // path.
    const Case cases[] = {
        {"2024.07.15.Beach.jpg", nullptr},
        {"Crete/2024/2024.07.15.Beach.jpg", nullptr},
        {"2024.07.15.sample.jpg", "sample files (\"2024.07.15.sample.jpg\")"},
        {"2024.07.15.SAMPLE.MKV", "sample files (\"2024.07.15.SAMPLE.MKV\")"},
        {"2024.07.15.Sample.webm", "sample files (\"2024.07.15.Sample.webm\")"},
        {"2024.07.15.minta.jpg", "sample files (\"2024.07.15.minta.jpg\")"},
        {"2024.07.15.sample.abcdef", nullptr},  // six characters: past Jellyfin's patterns
        {"2024.07.15.samples.jpg", nullptr},
        {"2024.07.15.my_sample.jpg", nullptr},
        {"sample/2024.07.15.Beach.jpg", "sample files (\"sample\")"},
        {"Samples/2024.07.15.Beach.jpg", nullptr},
        {"subs/2024.07.15.Beach.jpg", "folders of that name (\"subs\")"},
        {"Holiday/Metadata/2024.07.15.Beach.jpg", "folders of that name (\"Metadata\")"},
        {"a/extrafanart/b/2024.07.15.Beach.jpg", "folders of that name (\"extrafanart\")"},
        {"System Volume Information/2024.07.15.Beach.jpg", "folders of that name (\"System Volume Information\")"},
        {"@eaDir/2024.07.15.Beach.jpg", "folders of that name (\"@eaDir\")"},
        {".hidden/2024.07.15.Beach.jpg", "names that start with a dot (\".hidden\")"},
        {"a/.b/2024.07.15.Beach.jpg", "names that start with a dot (\".b\")"},
        {"x.trickplay/2024.07.15.Beach.jpg", "trickplay images (\"x.trickplay\")"},
        {"2024.07.15.Beach.sync", "the files of sync programs (\"2024.07.15.Beach.sync\")"},
        {"2024.07.15.Beach.bts", "the files of sync programs (\"2024.07.15.Beach.bts\")"},
        {"subsidiary/2024.07.15.Beach.jpg", nullptr},
    };
    for (const Case& c : cases) {
        const std::string got = ScannerSkips(c.rel);
        if (c.why == nullptr) {
            EXPECT_EQ(got, "") << c.rel;
        } else {
            // The table holds only the end of the sentence; the opening is the same for every
            // reason.
            EXPECT_EQ(got, std::string("Jellyfin will not show this file: its library scan passes over ") + c.why)
                << c.rel;
        }
    }
}

}  // namespace
}  // namespace vandrel::naming
