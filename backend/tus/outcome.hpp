#pragma once
// What became of one completed upload, as its owner is told: the record the completion
// processor keeps beside the upload's info file, one compact JSON object.
//
//     {"state":"filed","path":"Holidays/2023/2023.07.15.Beach_2.jpg","renamed":true,"dateSource":"file"}
//     {"state":"filed","path":"subs/2023.07.15.Beach.jpg","renamed":false,"dateSource":"given",
//      "warning":"..."}
//     {"state":"already in library","path":"Holidays/2023/2023.07.15.Beach.jpg"}
//     {"state":"not filed","reason":"a description is missing"}
//     {"state":"pending"}
//
// An upload without a record is pending. The processor writes the record once it has
// filed the upload or given up on it, and nothing before: an upload whose data file has
// left the store without a record is on its way into its folder.

#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::tus {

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

}  // namespace vandrel::tus
