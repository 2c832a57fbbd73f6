/*
 * Runs collectors and renders what they return. Gather calls them in registration order, joins
 * their families into one sorted list or their errors into one message, and WriteText turns a list
 * into text in the order given, so sorted output depends on Gather having run first. The helpers
 * supply the sort key for samples, the escaping and the number format.
 */
#include "internal/metrics/registry.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

namespace vandrel::metrics {
namespace {

// The views point into s, which must outlive them. Label names are not part of the sort key.
std::vector<std::string_view> LabelValues(const Sample& s) {
    std::vector<std::string_view> out;
    for (const Label& l : s.labels) out.push_back(l.value);
    return out;
}

// Help texts escape backslash and line feed; label values also the double quote.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
    for (char c : s) {
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '"' && quote) out += "\\\"";
        else out.push_back(c);
    }
}

void AppendValue(std::string& out, double v) {
    // fmt would write "nan" and "inf", where the exposition format spells them NaN, +Inf and -Inf.
    if (std::isnan(v)) out += "NaN";
    else if (std::isinf(v)) out += v > 0 ? "+Inf" : "-Inf";
    else fmt::format_to(std::back_inserter(out), "{}", v);
}

}  // namespace

// No lock guards collectors_, so a call during Gather would change the vector while it is being
// read.
void Registry::Register(Collector collector) { collectors_.push_back(std::move(collector)); }

Result<std::vector<Family>> Registry::Gather() const {
    std::vector<Family> families;
    std::vector<std::string> errors;
    for (const Collector& collect : collectors_) {
        Result<std::vector<Family>> r = collect();
        if (!r) {
            // Goes on after a failure, so that the message lists later ones too.
            errors.push_back(r.error().message);
            continue;
        }
        for (Family& f : *r) families.push_back(std::move(f));
    }
    if (!errors.empty()) {
        std::string text = fmt::format("{} error(s) occurred:", errors.size());
        for (const std::string& e : errors) text += "\n* " + e;
        return UnknownError(std::move(text));
    }
    // Stable, so families with equal names keep the order of their collectors.
    std::stable_sort(families.begin(), families.end(),
                     [](const Family& a, const Family& b) { return a.name < b.name; });
    for (Family& f : families) {
        std::stable_sort(f.samples.begin(), f.samples.end(),
                         [](const Sample& a, const Sample& b) { return LabelValues(a) < LabelValues(b); });
    }
    return families;
}

std::string WriteText(const std::vector<Family>& families) {
    std::string out;
    for (const Family& f : families) {
        out += "# HELP " + f.name + " ";
        AppendEscaped(out, f.help, false);
        out += "\n# TYPE " + f.name + (f.type == Type::kCounter ? " counter\n" : " gauge\n");
        for (const Sample& s : f.samples) {
            out += f.name;
            for (std::size_t i = 0; i < s.labels.size(); ++i) {
                // The first label opens the braces and later ones follow a comma; a sample without
                // labels gets no braces, as in "up 1".
                out += i == 0 ? "{" : ",";
                out += s.labels[i].name + "=\"";
                AppendEscaped(out, s.labels[i].value, true);
                out += "\"";
            }
            out += s.labels.empty() ? " " : "} ";
            AppendValue(out, s.value);
            out += "\n";
        }
    }
    return out;
}

}  // namespace vandrel::metrics
