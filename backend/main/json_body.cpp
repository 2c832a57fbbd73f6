/*
 * Reads a JSON value from a request body piece by piece, within a byte limit, and fetches text
 * members from such a value. ReadJsonValue parses while it reads, so the raw body is never held
 * whole. Failures come back as error results, and the caller writes the answer.
 */
#include "main/json_body.hpp"

#include <algorithm>
#include <array>

#include <boost/json/stream_parser.hpp>

#include "internal/json/member.hpp"
#include "internal/text/text.hpp"

namespace vandrel::app {

namespace bj = boost::json;

httpd::Task<Result<bj::value>> ReadJsonValue(httpd::Exchange& ex, std::size_t limit) {
    bj::parse_options options;
    // Strings in the result may therefore hold invalid UTF-8.
    options.allow_invalid_utf8 = true;
    bj::stream_parser parser({}, options);
    std::array<char, 16 * 1024> buf;
    std::size_t consumed = 0;  // bytes the parser took, white space before the value included
    for (;;) {
        const httpd::ReadResult r = co_await ex.ReadBody(buf);
        if (r.error) co_return MakeError(httpd::BodyErrorText(r.error));
        if (r.bytes == 0) break;
        // Never hand the parser more than the limit leaves.
        const std::size_t offered = std::min(r.bytes, limit - consumed);
        boost::system::error_code ec;
        // The loop goes on only while consumed is below limit, so the subtraction above cannot
        // wrap. With limit 10 and 16 bytes read, 10 are offered; a value still open after them is
        // "body too large".
        consumed += parser.write_some(buf.data(), offered, ec);
        if (ec) co_return MakeError(ec.message());
        if (parser.done()) co_return parser.release();
        if (consumed >= limit) co_return MakeError("body too large");
    }
    boost::system::error_code ec;
    // A bare number such as 12 is complete only when the input ends, and an empty body fails here.
    parser.finish(ec);
    if (ec) co_return MakeError(ec.message());
    co_return parser.release();
}

Result<std::string> TextMember(const bj::value& v, std::string_view name) {
    // A null value, a missing member and a null member all give "", so callers cannot tell them
    // from empty text.
    if (v.is_null()) return std::string();
    if (!v.is_object()) return MakeError("not an object");
    const bj::object& obj = v.as_object();
    const bj::value* found = json::FindMember(obj, name);
    if (found == nullptr || found->is_null()) return std::string();
    if (!found->is_string()) return MakeError("member " + std::string(name) + " is not a string");
    return std::string(found->as_string());
}

}  // namespace vandrel::app
