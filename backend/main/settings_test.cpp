/*
 * Runs tables of input and expected result through the parsers, then the readers of single
 * variables, then whole LoadSettings calls, and ends with the header set of the request trace. The
 * environment belongs to the whole process, so a test that sets a variable also unsets it, by hand
 * or through ScopedEnv, before the next test reads it. Tables write a refused value as nullopt,
 * and the loops stream the input text so that a failure names its row.
 */
#include "main/settings.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <tuple>

#include "main/trace.hpp"

namespace vandrel::app {
namespace {

TEST(Settings, DefaultStoreDirectoryIsCleaned) {
    // A root ending in a slash must not give a double one, and a relative root stays relative. In
    // the last row "//" and "/./" collapse and ".." takes "x" away, which leaves /srv/media before
    // the name is joined.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/media", "/media/.vandrel-tus"}, {"/srv/media/", "/srv/media/.vandrel-tus"},        {"/", "/.vandrel-tus"},
        {"data", "data/.vandrel-tus"},     {"/srv//media/./x/..", "/srv/media/.vandrel-tus"},
    };
    for (const auto& [root, dir] : cases) EXPECT_EQ(DefaultTusDir(root), dir) << root;
}

TEST(Settings, OriginListIgnoresBlanksAndEmptyItems) {
    // The two commas at the end make empty items, which are dropped along with the blanks around
    // the others.
    EXPECT_EQ(SplitOrigins(" https://a.example , http://b.example,,"),
              (std::vector<std::string>{"https://a.example", "http://b.example"}));
    // An empty list gives no origins, not one origin with an empty name.
    EXPECT_TRUE(SplitOrigins("").empty());
}

TEST(Settings, EmptyVariableTakesTheDefault) {
    setenv("VANDREL_TEST_SETTING", "", 1);
    EXPECT_EQ(env("VANDREL_TEST_SETTING", "def"), "def");
    // A value that is not empty comes back with its blanks, so any trimming is up to the caller.
    setenv("VANDREL_TEST_SETTING", " x ", 1);
    EXPECT_EQ(env("VANDREL_TEST_SETTING", "def"), " x ");
    unsetenv("VANDREL_TEST_SETTING");
    EXPECT_EQ(env("VANDREL_TEST_SETTING", "def"), "def");
}

TEST(Settings, Durations) {
    using std::chrono::seconds;
    // Parts add up: "1h30m" is 3600 + 1800 = 5400 seconds, the same as "1.5h". Only zero may go
    // without a unit, so "10" is refused, and so are days and a unit without a number.
    const std::vector<std::pair<std::string, std::optional<seconds>>> cases = {
        {"72h", seconds{259200}}, {"1h30m", seconds{5400}}, {"90s", seconds{90}},
        {"1.5h", seconds{5400}},  {"0", seconds{0}},        {"", std::nullopt},
        {"10", std::nullopt},     {"3d", std::nullopt},     {"h", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseDuration(text), want) << text;
}

TEST(Settings, ByteSizes) {
    // Suffixes ignore case and "KB" counts in 1024s: 3 * 1024 = 3072. The upper bound is tested
    // from both forms: 9223372036854775808 is 2^63, one above the largest int64, and 8388608T is
    // 2^23 * 2^40, the same number reached by multiplying, so the product must be checked too.
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"1073741824", std::int64_t{1} << 30},
        {"512M", std::int64_t{512} << 20},
        {"2G", std::int64_t{2} << 30},
        {"2g", std::int64_t{2} << 30},
        {"1GiB", std::int64_t{1} << 30},
        {"3KB", 3072},
        {"1T", std::int64_t{1} << 40},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"9223372036854775808", std::nullopt},
        {"8388608T", std::nullopt},
        {"", std::nullopt},
        {"G", std::nullopt},
        {"-1", std::nullopt},
        {"1.5G", std::nullopt},
        {"1 G", std::nullopt},
        {"1P", std::nullopt},
        {"1Gx", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(ParseByteSize(text), want) << text;
}

TEST(Settings, Modes) {
    // The middle number is the max passed in: 2775 fits under 07777, while 4755 and 1000 have bits
    // above 0777. The last row is refused for its form, since its value, 0644, would be in range.
    const std::vector<std::tuple<std::string, unsigned, std::optional<unsigned>>> cases = {
        {"0640", 0777, 0640u},
        {"640", 0777, 0640u},
        {"0", 0777, 0u},
        {"777", 0777, 0777u},
        {"2775", 07777, 02775u},
        {"4755", 0777, std::nullopt},
        {"1000", 0777, std::nullopt},
        {"0o644", 0777, std::nullopt},
        {"8", 0777, std::nullopt},
        {"-644", 0777, std::nullopt},
        {" 644", 0777, std::nullopt},
        {"", 0777, std::nullopt},
        {"00000000644", 0777, std::nullopt},
    };
    for (const auto& [text, max, want] : cases) EXPECT_EQ(ParseMode(text, max), want) << text;
}

TEST(Settings, TimeoutsAndConnectionBound) {
    using std::chrono::seconds;
    // Fractions are cut to whole seconds, so "1.5s" gives 1. "500ms" would be cut to 0, which
    // means no bound for a timeout, and is therefore an error and not a zero.
    const std::vector<std::pair<std::string, std::optional<seconds>>> durations = {
        {"", seconds{30}},    {"2m", seconds{120}},  {"0", seconds{0}},
        {"0s", seconds{0}},   {"1.5s", seconds{1}},  {"500ms", std::nullopt},
        {"30", std::nullopt}, {"-5s", std::nullopt}, {"soon", std::nullopt},
    };
    for (const auto& [text, want] : durations) {
        setenv("VANDREL_TEST_TIMEOUT", text.c_str(), 1);
        const auto got = DurationSetting("VANDREL_TEST_TIMEOUT", "30s");
        // Turns the Result into an optional, so that one comparison covers both the value and the
        // refusal.
        EXPECT_EQ(got ? std::optional<seconds>(*got) : std::nullopt, want) << text;
        if (!got) {
            // The prefix is what tells an operator which variable to correct.
            EXPECT_TRUE(got.error().message.starts_with("VANDREL_TEST_TIMEOUT: ")) << got.error().message;
            EXPECT_EQ(got.error().code, Code::Invalid);
        }
    }
    // The default is not held to the minimum: with default 0 and minimum 1, an empty variable
    // gives 0 while a written "0" is refused. The last row is too large for size_t and must fail,
    // not wrap round.
    const std::vector<std::pair<std::string, std::optional<std::size_t>>> counts = {
        {"", 0},
        {"1", 1},
        {"5000", 5000},
        {"0", std::nullopt},
        {"-1", std::nullopt},
        {"1k", std::nullopt},
        {" 5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& [text, want] : counts) {
        setenv("VANDREL_TEST_COUNT", text.c_str(), 1);
        const auto got = CountSetting("VANDREL_TEST_COUNT", 0, 1);
        EXPECT_EQ(got ? std::optional<std::size_t>(*got) : std::nullopt, want) << text;
        if (!got) {
            EXPECT_TRUE(got.error().message.starts_with("VANDREL_TEST_COUNT: ")) << got.error().message;
            EXPECT_EQ(got.error().code, Code::Invalid);
        }
    }
    // A login limit of 0 turns the limit off; unset, it is 10.
    for (const auto& [text, want] : std::vector<std::pair<std::string, std::optional<std::size_t>>>{
             {"", 10}, {"3", 3}, {"0", 0}, {"-1", std::nullopt}, {"ten", std::nullopt}}) {
        setenv("VANDREL_TEST_COUNT", text.c_str(), 1);
        const auto got = CountSetting("VANDREL_TEST_COUNT", 10, 0);
        EXPECT_EQ(got ? std::optional<std::size_t>(*got) : std::nullopt, want) << text;
    }
    setenv("VANDREL_TEST_SIZE", "2G", 1);
    // A set value wins over the default of 1G.
    EXPECT_EQ(*ByteSizeSetting("VANDREL_TEST_SIZE", "1G"), std::int64_t{2} << 30);
    setenv("VANDREL_TEST_SIZE", "lots", 1);
    EXPECT_TRUE(ByteSizeSetting("VANDREL_TEST_SIZE", "1G").error().message.starts_with("VANDREL_TEST_SIZE: "));
    unsetenv("VANDREL_TEST_TIMEOUT");
    unsetenv("VANDREL_TEST_COUNT");
    unsetenv("VANDREL_TEST_SIZE");
}

// Sets or unsets one variable for the test's duration.
class ScopedEnv {
public:
    // Without a value the variable is removed, so one inherited from the shell that started the
    // tests cannot decide the result. setenv copies the text, so value need not outlive the
    // constructor.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (value) setenv(name, value->c_str(), 1);
        else unsetenv(name);
    }
    // Leaves the variable unset, whatever it held before the object was made.
    ~ScopedEnv() { unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the object; string literals do.
    const char* name_;
};

// The on/off settings: VANDREL_DEBUG and VANDREL_DRY_RUN are on, VANDREL_COOKIE_INSECURE
// turns the Secure attribute off, only for exactly "1".
struct FlagCase {
    // nullopt leaves the variable unset, which is a different case from setting it to "".
    std::optional<std::string> value;
    bool on;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// FlagCase. The quotes make " 1" and "1 " distinguishable in its output.
void PrintTo(const FlagCase& c, std::ostream* os) { *os << (c.value ? "\"" + *c.value + "\"" : "(unset)"); }

class FlagSettings : public ::testing::TestWithParam<FlagCase> {};

TEST_P(FlagSettings, OnOnlyForExactlyOne) {
    // All three variables get the same value and must be in place before LoadSettings runs; they
    // are unset when the test body ends.
    ScopedEnv debug("VANDREL_DEBUG", GetParam().value);
    ScopedEnv dryRun("VANDREL_DRY_RUN", GetParam().value);
    ScopedEnv insecure("VANDREL_COOKIE_INSECURE", GetParam().value);
    const Settings s = LoadSettings();
    EXPECT_EQ(s.debug, GetParam().on);
    EXPECT_EQ(s.dryRun, GetParam().on);
    // This variable turns something off, so the expectation is reversed: "1" gives false, and any
    // other row gives true.
    EXPECT_EQ(s.cookieSecure, !GetParam().on);
}

// "01" and "11" show that the value is neither read as a number nor matched by its first
// character; the rows with a blank show that it is not trimmed.
INSTANTIATE_TEST_SUITE_P(Values, FlagSettings,
                         ::testing::Values(FlagCase{"1", true}, FlagCase{std::nullopt, false}, FlagCase{"", false},
                                           FlagCase{"0", false}, FlagCase{"true", false}, FlagCase{" 1", false},
                                           FlagCase{"1 ", false}, FlagCase{"01", false}, FlagCase{"11", false}));

TEST(Settings, SessionKeyTakenByteForByte) {
    {
        // The blanks and the byte 0xff, which is not valid UTF-8, must arrive unchanged. The inner
        // scope ends the variable's life, so the second load sees it unset.
        ScopedEnv key("VANDREL_SESSION_KEY", std::string(" c2VjcmV0== \xff"));
        EXPECT_EQ(LoadSettings().sessionKey, " c2VjcmV0== \xff");
    }
    EXPECT_EQ(LoadSettings().sessionKey, "");
}

TEST(Settings, ListenAddressAndMediaServer) {
    // Loaded before VANDREL_BIND is set below, so this sees the default, provided the tests were
    // started without that variable.
    EXPECT_EQ(LoadSettings().bind, ":8080");
    ScopedEnv bind("VANDREL_BIND", std::string("127.0.0.1:9000"));
    ScopedEnv url("JELLYFIN_URL", std::string("http://127.0.0.1:8096"));
    const Settings s = LoadSettings();
    EXPECT_EQ(s.bind, "127.0.0.1:9000");
    EXPECT_EQ(s.jellyfinUrl, "http://127.0.0.1:8096");
}

TEST(Trace, HeaderSetLeavesOutHostAndTransferEncoding) {
    httpd::Request req;
    req.headers.Add("host", "x");
    req.headers.Add("transfer-encoding", "chunked");
    // Two spellings of one name must end up under one canonical name, with their values in order
    // of arrival.
    req.headers.Add("accept", "a");
    req.headers.Add("Accept", "b");
    req.headers.Add("x-mediabrowser-token", "t");
    const auto set = TraceHeaders(req);
    // Redaction comes before formatting, so the token's name stays in the text and its value does
    // not.
    EXPECT_EQ(debuglog::FormatHeaderSet(debuglog::RedactHeaders(set)),
              "map[Accept:[a b] X-Mediabrowser-Token:[<redacted>]]");
}

}  // namespace
}  // namespace vandrel::app
