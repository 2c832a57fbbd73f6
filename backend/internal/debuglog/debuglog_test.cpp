/*
 * Exercises the log and its text helpers by capturing standard error or comparing returned text. A
 * capture is started before the lines are written and read back once afterwards, then compared
 * exactly, by pattern or by counting. Counted, together with its fmt formatter, reveals whether a
 * message was formatted at all. The duration cases all run through one parameterized test.
 */
#include "internal/debuglog/debuglog.hpp"

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include <algorithm>

namespace vandrel::debuglog {
namespace {

using namespace std::chrono_literals;

// Counts how often it is formatted, to see that Logf with debug off builds no text.
struct Counted {
    int* formats;
};

}  // namespace
}  // namespace vandrel::debuglog

// A specialization of an fmt template has to be declared in a namespace that encloses fmt, so the
// test namespaces are closed around it. The base class supplies parse.
template <>
struct fmt::formatter<vandrel::debuglog::Counted> : fmt::formatter<std::string_view> {
    auto format(const vandrel::debuglog::Counted& c, fmt::format_context& ctx) const {
        ++*c.formats;
        return fmt::formatter<std::string_view>::format("counted", ctx);
    }
};

namespace vandrel::debuglog {
namespace {

TEST(FlagsTest, LogfWritesNothingWithDebugOff) {
    const Log log(Flags{.debug = false});
    int formats = 0;
    ::testing::internal::CaptureStderr();
    log.Logf("tus: {}", Counted{&formats});
    Log().Logf("tus: {}", Counted{&formats});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(formats, 0);
}

TEST(FlagsTest, LogfWritesOneStampedLineWithDebugOn) {
    const Log log(Flags{.debug = true});
    int formats = 0;
    ::testing::internal::CaptureStderr();
    log.Logf("tus: {} {} {}", 42, true, Counted{&formats});
    const std::string got = ::testing::internal::GetCapturedStderr();
    // regex_match has to cover the whole capture, so a second line or stray text would fail as
    // well.
    EXPECT_TRUE(std::regex_match(got, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} tus: 42 true counted\n)")))
        << got;
    EXPECT_EQ(formats, 1);
}

// Two logs live side by side, each with its own flags.
TEST(FlagsTest, EachLogKeepsItsFlags) {
    const Log quiet, debug(Flags{.debug = true, .dryRun = true}), journal(Flags{.journal = true});
    EXPECT_FALSE(quiet.Debug() || quiet.DryRun() || quiet.Journal());
    EXPECT_TRUE(debug.Debug() && debug.DryRun() && !debug.Journal());
    EXPECT_TRUE(journal.Journal() && !journal.Debug() && !journal.DryRun());
    const Log copy = debug;
    EXPECT_TRUE(copy.Debug() && copy.DryRun());
}

// In the journal a line carries its priority and no stamp of its own.
TEST(WriteLineTest, JournalLinesStartWithTheirPriority) {
    const Log journal(Flags{.debug = true, .journal = true});
    ::testing::internal::CaptureStderr();
    journal.WriteLine("started");
    journal.WriteLine("no room", Priority::Error);
    journal.Logf("detail {}", 1);
    journal.Report(Priority::Warning, "test", "look");
    // WriteLine defaults to Info, hence <6>; Logf sends Detail, <7>. The Report line has no count
    // behind it, as nothing was held back.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "<6>started\n<3>no room\n<7>detail 1\n<4>look\n");
}

// Ten lines of a kind a minute; the copies of a log share the count, another log has its own.
TEST(ReportTest, TenAMinuteOfEachKindPerLog) {
    const Log log, other;
    const Log copy = log;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 6; ++i) log.Report(Priority::Warning, "kind", "from log");
    // The shared window has already let 6 lines through, so 4 of these reach the limit of 10 and
    // the last 2 are held.
    for (int i = 0; i < 6; ++i) copy.Report(Priority::Warning, "kind", "from copy");
    for (int i = 0; i < 3; ++i) log.Report(Priority::Warning, "another kind", "another kind");
    // By now the window of log is full for this kind; all three lines get out only because other
    // has windows of its own.
    for (int i = 0; i < 3; ++i) other.Report(Priority::Warning, "kind", "from other");
    const std::string got = ::testing::internal::GetCapturedStderr();
    const auto count = [&got](std::string_view text) {
        std::size_t n = 0;
        for (std::size_t at = got.find(text); at != std::string::npos; at = got.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("from log"), 6u) << got;
    EXPECT_EQ(count("from copy"), 4u) << got;
    // The kind itself is not written, only the message, so each line matches once although both
    // texts are equal.
    EXPECT_EQ(count("another kind"), 3u) << got;
    EXPECT_EQ(count("from other"), 3u) << got;
}

TEST(WriteLineTest, AddsALineFeedOnlyWhenMissing) {
    const Log log;
    ::testing::internal::CaptureStderr();
    log.WriteLine("one");
    log.WriteLine("two\n");
    // An empty message still gives a line: the stamp and the added line feed.
    log.WriteLine("");
    const std::string got = ::testing::internal::GetCapturedStderr();
    const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
    EXPECT_TRUE(std::regex_match(got, std::regex(stamp + "one\n" + stamp + "two\n" + stamp + "\n"))) << got;
}

TEST(WriteLineTest, ControlCharactersCannotForgeALine) {
    ::testing::internal::CaptureStderr();
    Log().WriteLine("uploaded: /m/a\n2026/01/01 00:00:00 forged\r\t.jpg");
    const std::string got = ::testing::internal::GetCapturedStderr();
    // The inner line feed, carriage return and tab come out as \x0a, \x0d and \x09; the forged
    // date stays within the one real line.
    EXPECT_NE(got.find("uploaded: /m/a\\x0a2026/01/01 00:00:00 forged\\x0d\\x09.jpg\n"), std::string::npos) << got;
    EXPECT_EQ(std::count(got.begin(), got.end(), '\n'), 1);
}

TEST(WriteLineTest, BidirectionalOverridesCannotReorderALine) {
    ::testing::internal::CaptureStderr();
    // The escape takes exactly four hex digits, so the f after 202e is text. Shown raw, the
    // override would make fdp.exe read as exe.pdf.
    Log().WriteLine(">> 1 GET /api/list map[X-Name:[invoice\u202efdp.exe]]");
    const std::string got = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(got.find("map[X-Name:[invoice\\u202efdp.exe]]\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("\u202e"), std::string::npos) << got;
}

TEST(FatalTest, WritesTheLineAndExitsWithOne) {
    // EXPECT_EXIT runs Fatal in a child process, so the test survives the exit, and searches the
    // child's standard error for the pattern; the stamp in front does not matter.
    EXPECT_EXIT(Log().Fatal("load user map: boom"), ::testing::ExitedWithCode(1), "load user map: boom");
    EXPECT_EXIT(Log(Flags{.journal = true}).Fatal("refused"), ::testing::ExitedWithCode(1), "<3>refused");
}

TEST(ErrorFormatTest, PrintsTheText) {
    EXPECT_EQ(fmt::format("tus: user map missing: {}", UnknownError("no mapping for user \"bob\"")),
              "tus: user map missing: no mapping for user \"bob\"");
}

TEST(RedactHeadersTest, ReplacesSecretBearingValues) {
    const HeaderSet in{
        {"Accept", {"a", "b"}},          {"Authorization", {"Bearer x"}},
        {"Authorization-Extra", {"y"}},  {"Cookie", {"vandrel_session=1", "other=2"}},
        {"Set-Cookie", {"c=1"}},         {"Upload-Metadata", {"desc eA=="}},
        {"X-Api-Token", {"t"}},          {"X-Csrf-Token", {"u"}},
        {"X-Mediabrowser-Token", {"v"}}, {"x-tokenish", {}},
        {"Cookies", {"kept"}},
    };
    // Cookies stays because cookie must match in full, while Authorization-Extra goes by its
    // prefix and x-tokenish by the token inside it. Two cookie values shrink to one marker, and
    // the empty list of x-tokenish gets one too.
    const HeaderSet want{
        {"Accept", {"a", "b"}},
        {"Authorization", {"<redacted>"}},
        {"Authorization-Extra", {"<redacted>"}},
        {"Cookie", {"<redacted>"}},
        {"Set-Cookie", {"c=1"}},
        {"Upload-Metadata", {"desc eA=="}},
        {"X-Api-Token", {"<redacted>"}},
        {"X-Csrf-Token", {"<redacted>"}},
        {"X-Mediabrowser-Token", {"<redacted>"}},
        {"x-tokenish", {"<redacted>"}},
        {"Cookies", {"kept"}},
    };
    const HeaderSet copy = in;
    EXPECT_EQ(RedactHeaders(in), want);
    EXPECT_EQ(in, copy);
}

TEST(FormatHeaderSetTest, GoMapForm) {
    EXPECT_EQ(FormatHeaderSet({}), "map[]");
    EXPECT_EQ(FormatHeaderSet({{"Empty", {}}}), "map[Empty:[]]");
    EXPECT_EQ(FormatHeaderSet({{"User-Agent", {"curl/8.5.0"}}, {"Cookie", {"<redacted>"}}, {"Accept", {"*/*"}}}),
              "map[Accept:[*/*] Cookie:[<redacted>] User-Agent:[curl/8.5.0]]");
    EXPECT_EQ(FormatHeaderSet({{"Accept", {"a", "b c"}}}), "map[Accept:[a b c]]");
}

struct DurationCase {
    std::chrono::nanoseconds in;
    std::string want;
};

// googletest finds this overload by argument-dependent lookup and prints the count in nanoseconds
// instead of the struct's raw bytes.
void PrintTo(const DurationCase& c, std::ostream* os) { *os << c.in.count() << "ns"; }

class FormatDurationTest : public ::testing::TestWithParam<DurationCase> {};

TEST_P(FormatDurationTest, Formats) { EXPECT_EQ(FormatDuration(GetParam().in), GetParam().want); }

// The cases sit on both sides of the steps between units, such as 999ns and 1us or 999999999ns and
// 1s. The one ending in 5ns checks the zeros in front of a small fraction, and 100h that hours do
// not roll over into days.
INSTANTIATE_TEST_SUITE_P(
    Durations, FormatDurationTest,
    ::testing::Values(DurationCase{0ns, "0s"}, DurationCase{1ns, "1ns"}, DurationCase{850ns, "850ns"},
                      DurationCase{999ns, "999ns"}, DurationCase{1us, "1\u00b5s"}, DurationCase{12500ns, "12.5\u00b5s"},
                      DurationCase{250us, "250\u00b5s"}, DurationCase{999999ns, "999.999\u00b5s"},
                      DurationCase{1ms, "1ms"}, DurationCase{1500us, "1.5ms"}, DurationCase{12345678ns, "12.345678ms"},
                      DurationCase{100ms, "100ms"}, DurationCase{999999999ns, "999.999999ms"}, DurationCase{1s, "1s"},
                      DurationCase{1500ms, "1.5s"}, DurationCase{60s, "1m0s"}, DurationCase{65250ms, "1m5.25s"},
                      DurationCase{1h, "1h0m0s"}, DurationCase{1h + 500ms, "1h0m0.5s"},
                      DurationCase{2h + 3min + 4s + 5ns, "2h3m4.000000005s"}, DurationCase{100h, "100h0m0s"}));

}  // namespace
}  // namespace vandrel::debuglog
