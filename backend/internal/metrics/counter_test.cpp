/*
 * Drives the three metric kinds through a registry of its own and checks both the values read back
 * and the exposition text.
 */
#include "internal/metrics/counter.hpp"

#include <gtest/gtest.h>

#include "internal/metrics/exposition_check.hpp"

namespace vandrel::metrics {
namespace {

TEST(CounterTest, FamiliesListEveryDeclaredValueAndIgnoreOthers) {
    // A local registry keeps these names out of the process-wide one. It is declared first, since
    // the metrics below register with it.
    Registry r;
    CounterVec outcomes("x_filings_total", "Filings.", "outcome", {"filed", "skipped"}, r);
    CounterVec calls("x_calls_total", "Calls.", "call", "result", {{"login", "ok"}, {"login", "refused"}}, r);
    Counter bytes("x_bytes_total", "Bytes.", r);
    Gauge open("x_open", "Open.", r);
    outcomes.Inc("filed");
    outcomes.Inc("filed");
    // Must neither fail nor create a sample; Value below reports 0 for it.
    outcomes.Inc("undeclared");
    calls.Inc("login", "refused");
    bytes.Add(10);
    open.Add(3);
    // A gauge accepts negative steps: 3 - 1 gives the 2 expected below.
    open.Add(-1);
    EXPECT_EQ(outcomes.Value("filed"), 2u);
    EXPECT_EQ(outcomes.Value("undeclared"), 0u);

    auto families = r.Gather();
    ASSERT_TRUE(families);
    const std::string text = WriteText(*families);
    EXPECT_EQ(CheckExposition(text), "");
    EXPECT_NE(text.find("x_filings_total{outcome=\"filed\"} 2\n"), std::string::npos) << text;
    // Declared but never incremented, yet still written as 0.
    EXPECT_NE(text.find("x_filings_total{outcome=\"skipped\"} 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("x_calls_total{call=\"login\",result=\"ok\"} 0\n"), std::string::npos) << text;
    EXPECT_NE(text.find("x_calls_total{call=\"login\",result=\"refused\"} 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE x_bytes_total counter\nx_bytes_total 10\n"), std::string::npos) << text;
    EXPECT_NE(text.find("# TYPE x_open gauge\nx_open 2\n"), std::string::npos) << text;
}

}  // namespace
}  // namespace vandrel::metrics
