/*
 * Checks the text writer, the registry, and the checker that judges the writer's output. WriteText
 * runs on a table of families, and its text is compared with the exact expected one and passed to
 * CheckExposition. Registry is tested with lambdas as collectors, for sorting and for joined
 * failures. A second table holds texts the checker must accept or refuse, since its approval of
 * the first table means little if it lets bad text through.
 */
#include "internal/metrics/registry.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "internal/metrics/exposition_check.hpp"

namespace vandrel::metrics {
namespace {

// One family and the exact text it must produce; desc names the case in test output.
struct TextCase {
    const char* desc;
    Family family;
    const char* text;
};

// googletest finds this by argument-dependent lookup; without it a failing case would be shown as
// raw bytes.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.desc; }

// The number cases rest on shortest round-trip formatting: 1 gets no decimal point, 0.25 stays as
// it is, and 2^64 takes an exponent. Double quotes stay bare in the help case and are escaped in
// the label case.
const TextCase kTextCases[] = {
    {"gauge without labels", {"up", "Up.", Type::kGauge, {{{}, 1}}}, "# HELP up Up.\n# TYPE up gauge\nup 1\n"},
    {"counter with labels",
     {"req_total", "Requests.", Type::kCounter, {{{{"code", "200"}, {"m", "GET"}}, 3}}},
     "# HELP req_total Requests.\n# TYPE req_total counter\nreq_total{code=\"200\",m=\"GET\"} 3\n"},
    {"escapes in help", {"x", "a\\b\nc \"q\"", Type::kGauge, {}}, "# HELP x a\\\\b\\nc \"q\"\n# TYPE x gauge\n"},
    {"escapes in label values",
     {"x", "h", Type::kGauge, {{{{"l", "a\"b\\c\nd"}}, 0}}},
     "# HELP x h\n# TYPE x gauge\nx{l=\"a\\\"b\\\\c\\nd\"} 0\n"},
    {"fractions", {"x", "h", Type::kGauge, {{{}, 0.25}}}, "# HELP x h\n# TYPE x gauge\nx 0.25\n"},
    {"large integral",
     {"x", "h", Type::kGauge, {{{}, 1.8446744073709552e19}}},
     "# HELP x h\n# TYPE x gauge\nx 1.8446744073709552e+19\n"},
    {"special values",
     {"x",
      "h",
      Type::kGauge,
      {{{{"v", "a"}}, std::numeric_limits<double>::quiet_NaN()},
       {{{"v", "b"}}, std::numeric_limits<double>::infinity()},
       {{{"v", "c"}}, -std::numeric_limits<double>::infinity()}}},
     "# HELP x h\n# TYPE x gauge\nx{v=\"a\"} NaN\nx{v=\"b\"} +Inf\nx{v=\"c\"} -Inf\n"},
};

class WriteTextTest : public ::testing::TestWithParam<TextCase> {};

TEST_P(WriteTextTest, Writes) {
    std::string text = WriteText({GetParam().family});
    EXPECT_EQ(text, GetParam().text);
    EXPECT_EQ(CheckExposition(text), "");
}

INSTANTIATE_TEST_SUITE_P(Families, WriteTextTest, ::testing::ValuesIn(kTextCases));

TEST(RegistryTest, GatherSortsFamiliesAndSamples) {
    Registry r;
    // Registered before the collector of "a", and with sample "2" ahead of "10", so that both
    // sorts have work to do.
    r.Register([]() -> Result<std::vector<Family>> {
        return std::vector<Family>{{"b", "B.", Type::kGauge, {{{{"k", "2"}}, 2}, {{{"k", "10"}}, 10}}}};
    });
    r.Register([]() -> Result<std::vector<Family>> { return std::vector<Family>{{"a", "A.", Type::kGauge, {}}}; });
    Result<std::vector<Family>> got = r.Gather();
    ASSERT_TRUE(got.ok());
    ASSERT_EQ(got->size(), 2u);
    EXPECT_EQ((*got)[0].name, "a");
    EXPECT_EQ((*got)[1].name, "b");
    EXPECT_EQ((*got)[1].samples[0].labels[0].value, "10");  // byte order, as label values sort
}

TEST(RegistryTest, GatherReportsEveryFailure) {
    Registry r;
    r.Register([]() -> Result<std::vector<Family>> { return UnknownError("open /proc/self/stat: gone"); });
    // A success between two failures is not counted in the message and does not keep the third
    // collector from running.
    r.Register([]() -> Result<std::vector<Family>> { return std::vector<Family>{}; });
    r.Register([]() -> Result<std::vector<Family>> { return UnknownError("second"); });
    Result<std::vector<Family>> got = r.Gather();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "2 error(s) occurred:\n* open /proc/self/stat: gone\n* second");
}

// ok is true when CheckExposition must return an empty message for text.
struct CheckCase {
    const char* desc;
    const char* text;
    bool ok;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.desc; }

// The checker itself must refuse what a scraper would.
const CheckCase kCheckCases[] = {
    {"well-formed", "# HELP a A\n# TYPE a gauge\na{x=\"1\"} 1e+06\n", true},
    {"sample before TYPE", "# HELP a A\na 1\n# TYPE a gauge\n", false},
    {"no HELP", "# TYPE a gauge\na 1\n", false},
    {"sample of another family", "# HELP a A\n# TYPE a gauge\nb 1\n", false},
    {"bad value", "# HELP a A\n# TYPE a gauge\na one\n", false},
    {"unquoted label", "# HELP a A\n# TYPE a gauge\na{x=1} 1\n", false},
    {"unsorted families", "# HELP b B\n# TYPE b gauge\n# HELP a A\n# TYPE a gauge\n", false},
    {"missing final line feed", "# HELP a A\n# TYPE a gauge", false},
};

class ExpositionCheckTest : public ::testing::TestWithParam<CheckCase> {};

// Compares acceptance alone; the wording of a refusal is not tested.
TEST_P(ExpositionCheckTest, Judges) { EXPECT_EQ(CheckExposition(GetParam().text).empty(), GetParam().ok); }

INSTANTIATE_TEST_SUITE_P(Texts, ExpositionCheckTest, ::testing::ValuesIn(kCheckCases));

}  // namespace
}  // namespace vandrel::metrics
