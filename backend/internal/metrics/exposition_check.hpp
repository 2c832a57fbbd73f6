/*
 * Reads exposition text line by line, matching each line against the HELP, TYPE and sample
 * patterns. The current family name and two flags carry over between lines, so a TYPE needs its
 * HELP first and a sample needs both. Families must appear once each, in ascending name order.
 */
#pragma once
// Test helper: checks text against the exposition format's grammar, the way a scraper
// reads it. Returns "" when the text is well-formed, else the first fault.

#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace vandrel::metrics {

inline std::string CheckExposition(const std::string& text) {
    static const std::regex help(R"(# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) (.*))");
    static const std::regex type(R"(# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped))");
    // Braces need at least one label, and in a label value a quote, backslash or line feed must be
    // escaped. A timestamp after the value is not accepted.
    static const std::regex sample(
        R"(([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")(,[a-zA-Z_][a-zA-Z0-9_]*="([^"\\\n]|\\[\\"n])*")*\})? ([-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?|NaN|[+-]Inf))");
    if (text.empty() || text.back() != '\n') return "text must end with a line feed";
    std::istringstream in(text);
    std::string line, family, previous;
    std::set<std::string> seen;
    bool hasHelp = false, hasType = false;
    std::smatch m;
    for (int n = 1; std::getline(in, line); ++n) {
        std::string where = "line " + std::to_string(n) + " \"" + line + "\": ";
        if (std::regex_match(line, m, help)) {
            // A HELP line with a new name opens a family and resets both flags. The repeat check
            // comes first, so a family that returns later is reported as a duplicate and not as
            // out of order.
            if (m[1] != family) {
                family = m[1];
                if (!seen.insert(family).second) return where + "family appears twice";
                if (!previous.empty() && family < previous) return where + "families out of order";
                previous = family;
                hasHelp = hasType = false;
            }
            if (hasHelp) return where + "second HELP";
            hasHelp = true;
        } else if (std::regex_match(line, m, type)) {
            if (m[1] != family || !hasHelp) return where + "TYPE without HELP before it";
            if (hasType) return where + "second TYPE";
            hasType = true;
        } else if (std::regex_match(line, m, sample)) {
            // The sample name must equal the family name, with no suffix allowed.
            if (m[1] != family || !hasHelp || !hasType) return where + "sample outside its family";
        } else {
            return where + "not a HELP, TYPE or sample line";
        }
    }
    return "";
}

}  // namespace vandrel::metrics
