/*
 * Turns an upload's outcome into compact JSON and back, and answers from the stored record what
 * the engine asks about uploads that are complete. Writing encodes the outcome and hands the text
 * to the store; reading fetches the text and decodes it, and both the lookup of filed uploads and
 * the recording of a cancel start from that read. They depend on its error codes: NotFound is
 * taken as "no record yet", and any other code as a record that is there but cannot be used. The
 * only state is a reference to the store, which must outlive the object holding it.
 */
#include "filing/outcomes.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <iterator>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/json/json_writer.hpp"
#include "tus/errors.hpp"

namespace vandrel::filing {

namespace bj = boost::json;

namespace {

// These words are what records on disk contain, and decoding compares with the same constants:
// after changing one, records already written fail as an unknown state.
constexpr std::string_view kPending = "pending";
constexpr std::string_view kFiled = "filed";
constexpr std::string_view kNotFiled = "not filed";
constexpr std::string_view kAlreadyInLibrary = "already in library";

// Indexed by Outcome::DateSource.
constexpr std::string_view kDateSources[] = {"", "file", "fallback", "today", "given"};

Error NotFound() { return NotFoundError(std::string(tus::ErrorText(tus::ErrorCode::NotFound))); }

}  // namespace

std::string EncodeOutcome(const Outcome& outcome) {
    json::Writer w;
    w.BeginObject();
    switch (outcome.state) {
        case Outcome::State::Pending: w.Key("state").String(kPending); break;
        case Outcome::State::Filed:
            w.Key("state").String(kFiled).Key("path").String(outcome.path).Key("renamed").Bool(outcome.renamed);
            // None has no word of its own; its empty entry in the table only keeps the indexes in
            // step with the enum, so the member is left out instead.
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

// The state is read first and decides which other members are looked at; the rest are ignored. A
// filed record must have path and renamed, while dateSource and warning may be missing but must be
// strings when present.
Result<Outcome> DecodeOutcome(std::string_view text) {
    // With an error code to fill, the parser reports malformed text through it instead of
    // throwing.
    boost::system::error_code ec;
    const bj::value doc = bj::parse(text, ec);
    if (ec) return InvalidError(ec.message());
    if (!doc.is_object()) return InvalidError("not a JSON object");
    const bj::object& o = doc.get_object();

    auto readText = [&](std::string_view key, std::string& out) -> Result<void> {
        const bj::value* v = o.if_contains(key);
        if (v == nullptr || !v->is_string()) return InvalidError(std::string(key) + " is not a string");
        out.assign(v->get_string().data(), v->get_string().size());
        return {};
    };
    Outcome out;
    std::string state;
    if (auto r = readText("state", state); !r) return r.error();
    if (state == kPending) return out;
    if (state == kFiled) {
        out.state = Outcome::State::Filed;
        if (auto r = readText("path", out.path); !r) return r.error();
        const bj::value* renamed = o.if_contains("renamed");
        if (renamed == nullptr || !renamed->is_bool()) return InvalidError("renamed is not a boolean");
        out.renamed = renamed->get_bool();
        if (o.contains("dateSource")) {
            std::string source;
            if (auto r = readText("dateSource", source); !r) return r.error();
            // The search starts after the empty entry, so that "" is refused instead of read as
            // None. The position found is the enum's value: "today" is at index 3, which is
            // DateSource::Today.
            const auto* known = std::find(std::begin(kDateSources) + 1, std::end(kDateSources), source);
            if (known == std::end(kDateSources)) return InvalidError("unknown dateSource \"" + source + "\"");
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
    return InvalidError("unknown state \"" + state + "\"");
}

std::string Outcomes::Path(std::string_view id) const { return store_.RecordPath(id, kOutcomeSuffix); }

Result<void> Outcomes::Write(std::string_view id, const Outcome& outcome, tus::Store::Durability durability) const {
    return store_.WriteRecord(id, kOutcomeSuffix, EncodeOutcome(outcome), durability);
}

Result<Outcome> Outcomes::Read(std::string_view id) const {
    Result<std::string> text = store_.ReadRecord(id, kOutcomeSuffix);
    if (!text) return text.error();
    // A record being written in place, or one that a power cut took: still pending.
    if (text->empty()) return Outcome{};
    Result<Outcome> outcome = DecodeOutcome(*text);
    // The code becomes Invalid, never NotFound, so that callers do not take a broken record for a
    // missing one; the path tells which file to look at.
    if (!outcome) return InvalidError("parse " + Path(id) + ": " + outcome.error().message);
    return outcome;
}

Result<tus::UploadInfo> Outcomes::LoadFiled(std::string_view id) const {
    Result<tus::UploadInfo> info = store_.LoadInfo(id);
    if (!info) return info;
    // A part is only ever filed as a piece of its final upload, and an upload of unknown
    // length has not completed.
    if (info->IsPartial || info->SizeIsDeferred) return NotFound();
    Result<Outcome> outcome = Read(id);
    // No record yet, or a pending one, with the data file gone: the filer is filing the
    // upload now, and writes its record once the file is safe in its folder.
    if (!outcome && outcome.error().code != Code::NotFound) return outcome.error();
    // The other states pass: pending and filed, and also already in library, whose data file is
    // gone from the store as well.
    if (outcome && outcome->state == Outcome::State::NotFiled) return NotFound();
    // In dry-run mode a filed upload keeps its data file, and Load serves it.
    struct stat st;
    if (::lstat(store_.DataPath(id).c_str(), &st) == 0) return NotFound();
    // With the data file gone there is nothing left to measure, so the offset comes from the info:
    // an upload of 3 bytes reports 3 of 3.
    info->Offset = info->Size;
    return info;
}

Result<bool> Outcomes::RecordCancelled(const tus::UploadInfo& upload) const {
    // Only NotFound lets the cancel be written. A record that cannot be read also gives false, so
    // it is left as it is.
    if (auto outcome = Read(upload.ID); outcome || outcome.error().code != Code::NotFound) return false;
    Outcome cancelled;
    cancelled.state = Outcome::State::NotFiled;
    cancelled.reason = "cancelled";
    if (auto kept = Write(upload.ID, cancelled); !kept) return kept.error();
    return true;
}

}  // namespace vandrel::filing
