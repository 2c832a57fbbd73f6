/*
 * Captures what LogEvent prints and splits it back into pairs, to show that hostile values stay
 * inside their quotes and that both line forms look as expected.
 */
#include "tus/events.hpp"

#include <regex>
#include <string>

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

// The pairs of one event line, read the way a log reader splits it.
std::vector<std::pair<std::string, std::string>> Pairs(const std::string& line) {
    // A value is a run of characters other than quote and backslash, or of a backslash with the
    // character after it, so an escaped quote does not end it. The captured value is still in its
    // escaped form.
    static const std::regex pair(R"re((\w+)="((?:[^"\\]|\\.)*)" )re");
    std::vector<std::pair<std::string, std::string>> out;
    for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it)
        out.emplace_back((*it)[1], (*it)[2]);
    return out;
}

TEST(LogEventTest, ValuesCannotForgePairsOrLines) {
    struct Case {
        std::string value;
        std::string written;
    };
    // Each row gives a raw value and its escaped form as it must stand in the line.
    const Case cases[] = {
        {"plain", "plain"},
        {R"(x" status="200" forged="1)", R"(x\" status=\"200\" forged=\"1)"},
        {R"(a\" forged="1)", R"(a\\\" forged=\"1)"},
        {"ends with \\", "ends with \\\\"},
        {"two\nlines\r", "two\\x0alines\\x0d"},
        {"txt.\u202egpj.exe", "txt.\\u202egpj.exe"},
    };
    for (const Case& c : cases) {
        ::testing::internal::CaptureStdout();
        LogEvent(EventForm::Stamped, "ResponseOutgoing", {{"status", "400"}, {"path", c.value}, {"requestId", "r"}});
        const std::string line = ::testing::internal::GetCapturedStdout();
        const std::regex stamped(R"(\[tus\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d\.\d{6} .*\n)");
        EXPECT_TRUE(std::regex_match(line, stamped)) << line;
        // The first newline is also the last character, so the value added no line of its own.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
        const auto pairs = Pairs(line);
        // The event plus three details. Left unescaped, the second row's value would split into
        // path, status and forged, giving six pairs.
        ASSERT_EQ(pairs.size(), 4u) << line;
        EXPECT_EQ(pairs[0], (std::pair<std::string, std::string>{"event", "ResponseOutgoing"}));
        EXPECT_EQ(pairs[2].first, "path");
        EXPECT_EQ(pairs[2].second, c.written) << line;
        EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"requestId", "r"}));
    }
}

// In the journal the line starts with its priority and carries no stamp of its own.
TEST(LogEventTest, JournalFormHasThePriorityAndNoStamp) {
    ::testing::internal::CaptureStdout();
    LogEvent(EventForm::Journal, "UploadCreated", {{"id", "a1"}, {"size", "10"}});
    // An exact match is possible here because this form holds no time.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "<6>[tus] event=\"UploadCreated\" id=\"a1\" size=\"10\" \n");
}

}  // namespace
}  // namespace vandrel::tus
