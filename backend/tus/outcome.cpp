/*
 * Turns an Outcome into a JSON record and back. EncodeOutcome writes the state's string first,
 * then the fields that state uses. DecodeOutcome parses the text, picks a branch by that string
 * and copies the fields it needs, returning an error at the first one that is missing or of the
 * wrong type. Both directions share the strings and the date source table below, so an Outcome
 * with only its own state's fields set comes back equal.
 */
#include "tus/outcome.hpp"

#include <algorithm>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/json/json_writer.hpp"

namespace vandrel::tus {

namespace bj = boost::json;

namespace {

constexpr std::string_view kPending = "pending";
constexpr std::string_view kFiled = "filed";
constexpr std::string_view kNotFiled = "not filed";
constexpr std::string_view kAlreadyInLibrary = "already in library";

// Indexed by Outcome::DateSource.
constexpr std::string_view kDateSources[] = {"", "file", "fallback", "today", "given"};

}  // namespace

std::string EncodeOutcome(const Outcome& outcome) {
    json::Writer w;
    w.BeginObject();
    switch (outcome.state) {
        case Outcome::State::Pending: w.Key("state").String(kPending); break;
        case Outcome::State::Filed:
            w.Key("state").String(kFiled).Key("path").String(outcome.path).Key("renamed").Bool(outcome.renamed);
            // None is told by leaving the member out; on decoding, an absent member leaves the
            // field at its default, None again.
            if (outcome.dateSource != Outcome::DateSource::None)
                w.Key("dateSource").String(kDateSources[static_cast<int>(outcome.dateSource)]);
            if (!outcome.warning.empty()) w.Key("warning").String(outcome.warning);
            break;
        case Outcome::State::AlreadyInLibrary:
            w.Key("state").String(kAlreadyInLibrary).Key("path").String(outcome.path);
            break;
        case Outcome::State::NotFiled: w.Key("state").String(kNotFiled).Key("reason").String(outcome.reason); break;
    }
    w.EndObject();
    return w.Take();
}

Result<Outcome> DecodeOutcome(std::string_view text) {
    boost::system::error_code ec;
    const bj::value doc = bj::parse(text, ec);
    if (ec) return MakeError(ec.message());
    if (!doc.is_object()) return MakeError("not a JSON object");
    const bj::object& o = doc.get_object();

    // A missing member, a null and a value of another type all end in the same error. The text is
    // copied, because doc is gone once the call returns.
    auto readText = [&](std::string_view key, std::string& out) -> Result<void> {
        const bj::value* v = o.if_contains(key);
        if (v == nullptr || !v->is_string()) return MakeError(std::string(key) + " is not a string");
        out.assign(v->get_string().data(), v->get_string().size());
        return {};
    };
    Outcome out;
    std::string state;
    if (auto r = readText("state", state); !r) return r.error();
    // A fresh Outcome is already Pending, so nothing needs setting and other members go unread.
    if (state == kPending) return out;
    if (state == kFiled) {
        out.state = Outcome::State::Filed;
        if (auto r = readText("path", out.path); !r) return r.error();
        const bj::value* renamed = o.if_contains("renamed");
        if (renamed == nullptr || !renamed->is_bool()) return MakeError("renamed is not a boolean");
        out.renamed = renamed->get_bool();
        if (o.contains("dateSource")) {
            std::string source;
            if (auto r = readText("dateSource", source); !r) return r.error();
            // The search starts past index 0, the slot of None, so a member that is present must
            // name a real source. The position found becomes the enum value: "today" sits at index
            // 3, which is DateSource::Today. The table and the enum must therefore keep the same
            // order.
            const auto* known = std::find(std::begin(kDateSources) + 1, std::end(kDateSources), source);
            if (known == std::end(kDateSources)) return MakeError("unknown dateSource \"" + source + "\"");
            out.dateSource = static_cast<Outcome::DateSource>(known - std::begin(kDateSources));
        }
        if (o.contains("warning")) {
            if (auto r = readText("warning", out.warning); !r) return r.error();
        }
        return out;
    }
    if (state == kAlreadyInLibrary) {
        out.state = Outcome::State::AlreadyInLibrary;
        if (auto r = readText("path", out.path); !r) return r.error();
        return out;
    }
    if (state == kNotFiled) {
        out.state = Outcome::State::NotFiled;
        if (auto r = readText("reason", out.reason); !r) return r.error();
        return out;
    }
    return MakeError("unknown state \"" + state + "\"");
}

}  // namespace vandrel::tus
