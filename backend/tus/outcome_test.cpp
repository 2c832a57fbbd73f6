/*
 * Checks the record format in both directions. Small builders make an Outcome for a state, and a
 * table pairs such values with the exact JSON text expected; one loop encodes the value, then
 * decodes the text and compares whole Outcomes. Two further tests feed DecodeOutcome hand-written
 * text: one with members it has no use for, one with records it must reject, matched against the
 * error text.
 */
#include "tus/outcome.hpp"

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

Outcome Filed(std::string path, bool renamed) {
    Outcome o;
    o.state = Outcome::State::Filed;
    o.path = std::move(path);
    o.renamed = renamed;
    return o;
}

// Takes the Outcome by value and returns the changed copy, so it can wrap Filed(...) directly
// inside the case table.
Outcome Dated(Outcome o, Outcome::DateSource source, std::string warning = {}) {
    o.dateSource = source;
    o.warning = std::move(warning);
    return o;
}

Outcome AlreadyInLibrary(std::string path) {
    Outcome o;
    o.state = Outcome::State::AlreadyInLibrary;
    o.path = std::move(path);
    return o;
}

Outcome NotFiled(std::string reason) {
    Outcome o;
    o.state = Outcome::State::NotFiled;
    o.reason = std::move(reason);
    return o;
}

TEST(Outcome, EncodesEachStateWithItsMembersOnly) {
    const std::vector<std::pair<Outcome, std::string>> cases = {
        {Outcome{}, R"({"state":"pending"})"},
        {Filed("Holidays/2023/2023.07.15.Summer_at_the_beach_2.jpg", true),
         R"({"state":"filed","path":"Holidays/2023/2023.07.15.Summer_at_the_beach_2.jpg","renamed":true})"},
        {Filed("a <b> & \"c\".jpg", false),
         R"({"state":"filed","path":"a \u003cb\u003e \u0026 \"c\".jpg","renamed":false})"},
        {Dated(Filed("a.jpg", false), Outcome::DateSource::File),
         R"({"state":"filed","path":"a.jpg","renamed":false,"dateSource":"file"})"},
        {Dated(Filed("a.jpg", false), Outcome::DateSource::Fallback),
         R"({"state":"filed","path":"a.jpg","renamed":false,"dateSource":"fallback"})"},
        {Dated(Filed("a.jpg", false), Outcome::DateSource::Today),
         R"({"state":"filed","path":"a.jpg","renamed":false,"dateSource":"today"})"},
        {Dated(Filed("subs/a.jpg", true), Outcome::DateSource::Given, "hidden"),
         R"({"state":"filed","path":"subs/a.jpg","renamed":true,"dateSource":"given","warning":"hidden"})"},
        {AlreadyInLibrary("Crete/2024.07.15.Beach.jpg"),
         R"({"state":"already in library","path":"Crete/2024.07.15.Beach.jpg"})"},
        {NotFiled("a description is missing"), R"({"state":"not filed","reason":"a description is missing"})"},
    };
    for (const auto& [outcome, text] : cases) {
        EXPECT_EQ(EncodeOutcome(outcome), text);
        const Result<Outcome> back = DecodeOutcome(text);
        // The assertion stops the test here on a failure, since the next line dereferences the
        // result.
        ASSERT_TRUE(back.ok()) << text << ": " << back.error().text;
        EXPECT_EQ(*back, outcome) << text;
    }
}

// A reason means nothing to a pending record and "later" is no known member; neither may cause an
// error or leak into the result. The state also need not come first.
TEST(Outcome, ForeignMembersAreIgnored) {
    const Result<Outcome> got = DecodeOutcome(R"({"reason":"x","state":"pending","later":[1]})");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, Outcome{});
}

TEST(Outcome, BrokenRecordsFail) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "syntax error"},
        {"[]", "not a JSON object"},
        {"{}", "state is not a string"},
        {R"({"state":"lost"})", "unknown state \"lost\""},
        {R"({"state":"filed","renamed":false})", "path is not a string"},
        {R"({"state":"filed","path":"a"})", "renamed is not a boolean"},
        {R"({"state":"filed","path":"a","renamed":"yes"})", "renamed is not a boolean"},
        {R"({"state":"not filed","reason":7})", "reason is not a string"},
        {R"({"state":"filed","path":"a","renamed":false,"dateSource":1})", "dateSource is not a string"},
        {R"({"state":"filed","path":"a","renamed":false,"dateSource":""})", "unknown dateSource \"\""},
        {R"({"state":"filed","path":"a","renamed":false,"dateSource":"exif"})", "unknown dateSource \"exif\""},
        {R"({"state":"filed","path":"a","renamed":false,"warning":null})", "warning is not a string"},
        {R"({"state":"already in library"})", "path is not a string"},
    };
    for (const auto& [text, error] : cases) {
        const Result<Outcome> got = DecodeOutcome(text);
        ASSERT_FALSE(got.ok()) << text;
        // For empty input only the failure itself is checked; the "syntax error" listed in the
        // table is not compared.
        if (text.empty()) continue;  // the parser's own words
        EXPECT_EQ(got.error().text, error) << text;
    }
}

}  // namespace
}  // namespace vandrel::tus
