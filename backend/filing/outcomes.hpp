#pragma once
// What became of one completed upload, as its owner is told: the record the filer keeps
// beside the upload's info file in the upload store (ID + ".outcome"), one compact JSON
// object.
//
//     {"state":"filed","path":"Holidays/2023/2023.07.15.Beach_2.jpg","renamed":true,"dateSource":"file"}
//     {"state":"filed","path":"subs/2023.07.15.Beach.jpg","renamed":false,"dateSource":"given",
//      "warning":"..."}
//     {"state":"already in library","path":"Holidays/2023/2023.07.15.Beach.jpg"}
//     {"state":"not filed","reason":"a description is missing"}
//     {"state":"pending"}
//
// An upload without a record is pending. The filer writes the record once it has filed
// the upload or given up on it, and nothing before: an upload whose data file has left
// the store without a record is on its way into its folder.

#include <string>
#include <string_view>

#include "internal/result/result.hpp"
#include "tus/store.hpp"
#include "tus/upload_info.hpp"

namespace vandrel::filing {

struct Outcome {
    // AlreadyInLibrary: the same bytes were in the folder already, at path; nothing was filed.
    enum class State { Pending, Filed, AlreadyInLibrary, NotFiled };
    // Filed: where the date of the name came from: the file's own metadata, the client's
    // fallback for a file without one, today, or the date the client gave. None in a
    // record written before dates were told (the member is then left out).
    enum class DateSource { None, File, Fallback, Today, Given };
    State state = State::Pending;
    std::string path;      // filed, already in library: beneath the owner's own folder, no leading "/"
    bool renamed = false;  // filed: a suffix was added because the name was taken
    DateSource dateSource = DateSource::None;
    std::string warning;  // filed: why the media server will not show it; empty when it will
    std::string reason;   // not filed: in the owner's terms, without server paths

    bool operator==(const Outcome&) const = default;
};

// Only the members of the record's state are written.
std::string EncodeOutcome(const Outcome& outcome);

// Parses a record; an unknown state or a member of the wrong type fails.
Result<Outcome> DecodeOutcome(std::string_view text);

// The suffix of the record's file: one of the records the store is made with.
inline constexpr std::string_view kOutcomeSuffix = ".outcome";

// The outcome records of one upload store, made with kOutcomeSuffix among its records
// (without it every write and read fails). Blocking file I/O, as the store's is; the
// upload's lock guards its record as it guards the rest of its files.
class Outcomes {
public:
    explicit Outcomes(const tus::Store& store) : store_(store) {}

    const tus::Store& store() const { return store_; }

    std::string Path(std::string_view id) const;

    // A durable record is replaced whole and flushed: a crash leaves the old record or the
    // new one. A passing one is written in place and left to the system's writeback: a
    // power cut may lose it, and a reader may find it empty for a moment, which reads as
    // "pending".
    Result<void> Write(std::string_view id, const Outcome& outcome,
                       tus::Store::Durability durability = tus::Store::Durability::Durable) const;

    // The record; NotFound while the filer has left none, and "pending" while the record
    // is empty.
    Result<Outcome> Read(std::string_view id) const;

    // An upload whose data file the filer has filed into the library: its info file
    // remains with a "filed" record, or with a pending one or none yet while the filer is
    // filing it. Offset is its Size. Anything else (a part, a record that says the upload
    // was not filed) is NotFound. The engine's EngineConfig::loadHandedOver.
    Result<tus::UploadInfo> LoadFiled(std::string_view id) const;

    // The engine's EngineConfig::recordCancel, for a complete upload whose data is still
    // in the store: one without a record has not been filed yet (the service could not
    // hand it over, and files it at its next start), and is recorded durably as "not
    // filed: cancelled" (true); one the filer gave up on has its record already (false).
    Result<bool> RecordCancelled(const tus::UploadInfo& upload) const;

private:
    const tus::Store& store_;
};

}  // namespace vandrel::filing
