#pragma once
// The engine's one way to refuse a request: each error it answers with has a code, and
// the code's status and text stand together in one table, as tusd's handler errors do.
// Whatever refuses a request (the engine, the part checks, the creation check) gives a
// Refusal; the engine answers every one the same way.

#include <string>
#include <string_view>

#include "internal/result/result.hpp"

namespace vandrel::tus {

enum class ErrorCode {
    NotFound,          // 404 upload not found
    Locked,            // 423 file currently locked
    FinalModified,     // 403 a final upload takes no data
    BadConcat,         // 400 invalid Upload-Concat header
    BadLength,         // 400 missing or invalid Upload-Length header
    BothLengths,       // 400 Upload-Length together with Upload-Defer-Length
    BadDeferLength,    // 400 invalid Upload-Defer-Length header
    BadContentType,    // 400 missing or invalid Content-Type header
    BadOffset,         // 400 missing or invalid Upload-Offset header
    MismatchedOffset,  // 409 the offset is not the upload's
    SizeExceeded,      // 413 more bytes than the upload has room for
    NoSpace,           // 413 the store's disk cannot take the upload
    TooManyParts,      // 400 a final upload naming more than kMaxParts parts
    PartTwice,         // 400 a final upload naming a part twice
    PartMissing,       // 400 a part that does not exist (or is another user's)
    NotPartial,        // 400 a part that is no partial upload
    PartSpent,         // 400 a part already in a final upload
    PartUnfinished,    // 400 a part still waiting for bytes
    BadVersion,        // 412 a Tus-Resumable naming a version this server does not speak
    BadOverride,       // 400 an X-HTTP-Method-Override naming no method a POST may stand for
    Interrupted,       // 400 a stalled body ended for another request of the same upload
    UserBytes,         // 413 the user's unfinished uploads would hold more than their share
    TooManyUploads,    // 429 the user has as many unfinished uploads as they may
    CreationRate,      // 429 the user has created as many uploads as they may this minute
};

// The HTTP status and the text of code, from the table.
int ErrorStatus(ErrorCode code);
std::string_view ErrorText(ErrorCode code);

// The answer a refused request gets: a status and the text of its plain-text body.
struct Refusal {
    int status = 0;
    std::string message;
    int retryAfter = 0;  // seconds for a Retry-After header; 0 sends none

    Refusal() = default;
    Refusal(int s, std::string m) : status(s), message(std::move(m)) {}
    // The table's entry for code.
    Refusal(ErrorCode code);  // NOLINT(google-explicit-constructor): a code is a refusal
    bool operator==(const Refusal&) const = default;
};

// 500 with the text of what failed beneath the engine (the store, the disk).
Refusal Internal(const Error& e);
Refusal Internal(std::string text);

}  // namespace vandrel::tus
