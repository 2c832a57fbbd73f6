/*
 * Answers every refusal from one table that pairs an error code with its HTTP status and client
 * text. The code's numeric value is the index into that table, so ErrorStatus, ErrorText and the
 * Refusal constructor read the same row. Compile-time checks tie the rows to the enum's order and
 * one text to the part limit it quotes. Failures from beneath the engine bypass the table and
 * become a 500 with their own text.
 */
#include "tus/errors.hpp"

#include <array>
#include <utility>

#include "tus/rules.hpp"

namespace vandrel::tus {

namespace {

struct Entry {
    // Not used by the lookup itself; it lets InOrder compare the row with its position.
    ErrorCode code;
    int status;
    // Views a string literal, so what ErrorText returns stays valid for the whole run.
    std::string_view text;
};

// In the order of ErrorCode; the texts are what clients read, keep them as they are.
constexpr std::array kErrors = {
    Entry{ErrorCode::NotFound, 404, "upload not found"},
    Entry{ErrorCode::Locked, 423, "file currently locked"},
    Entry{ErrorCode::FinalModified, 403, "modifying a final upload is not allowed"},
    Entry{ErrorCode::BadConcat, 400, "invalid Upload-Concat header"},
    Entry{ErrorCode::BadLength, 400, "missing or invalid Upload-Length header"},
    Entry{ErrorCode::BothLengths, 400, "provided both Upload-Length and Upload-Defer-Length"},
    Entry{ErrorCode::BadDeferLength, 400, "invalid Upload-Defer-Length header"},
    Entry{ErrorCode::BadContentType, 400, "missing or invalid Content-Type header"},
    Entry{ErrorCode::BadOffset, 400, "missing or invalid Upload-Offset header"},
    Entry{ErrorCode::MismatchedOffset, 409, "mismatched offset"},
    Entry{ErrorCode::SizeExceeded, 413, "resource's size exceeded"},
    Entry{ErrorCode::NoSpace, 413, "not enough free space in the upload store for an upload of this size"},
    Entry{ErrorCode::TooManyParts, 400, "a final upload may be made of at most 100 partial uploads"},
    Entry{ErrorCode::PartTwice, 400, "a partial upload is named more than once"},
    Entry{ErrorCode::PartMissing, 400, "one of the partial uploads does not exist"},
    Entry{ErrorCode::NotPartial, 400, "one of the uploads named is not a partial upload"},
    Entry{ErrorCode::PartSpent, 400, "one of the partial uploads is part of a final upload already"},
    Entry{ErrorCode::PartUnfinished, 400, "one of the partial uploads is not finished"},
    Entry{ErrorCode::BadVersion, 412, "unsupported version"},
    Entry{ErrorCode::BadOverride, 400, "invalid X-HTTP-Method-Override header"},
    Entry{ErrorCode::Interrupted, 400, "upload has been interrupted by another request for this upload resource"},
    Entry{ErrorCode::UserBytes, 413, "your unfinished uploads would hold more than your share of the upload store"},
    Entry{ErrorCode::TooManyUploads, 429, "too many unfinished uploads: finish or delete some first"},
    Entry{ErrorCode::CreationRate, 429, "too many uploads created in the last minute: try again shortly"},
};

static_assert(kMaxParts == 100, "the TooManyParts text names the bound");

// Swapping the rows of Locked (1) and FinalModified (2) would put code 2 at index 1 and stop the
// build. Only existing rows are visited, so a code added at the end of the enum needs its row
// added along with it.
constexpr bool InOrder() {
    for (std::size_t i = 0; i < kErrors.size(); ++i)
        if (static_cast<std::size_t>(kErrors[i].code) != i) return false;
    return true;
}
static_assert(InOrder(), "kErrors is indexed by ErrorCode");

// at() throws std::out_of_range for a code beyond the last row instead of reading past the array.
const Entry& Find(ErrorCode code) { return kErrors.at(static_cast<std::size_t>(code)); }

}  // namespace

int ErrorStatus(ErrorCode code) { return Find(code).status; }

std::string_view ErrorText(ErrorCode code) { return Find(code).text; }

// Copies the text into message and leaves retryAfter at 0, so a caller that wants a Retry-After
// header sets it afterwards.
Refusal::Refusal(ErrorCode code) : status(ErrorStatus(code)), message(ErrorText(code)) {}

Refusal Internal(const Error& e) { return Refusal{500, e.message}; }

Refusal Internal(std::string text) { return Refusal{500, std::move(text)}; }

}  // namespace vandrel::tus
