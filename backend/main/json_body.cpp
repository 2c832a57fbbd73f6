#include "main/json_body.hpp"

#include <algorithm>
#include <array>

#include <boost/json/parse.hpp>

#include "internal/json/member.hpp"
#include "internal/text/text.hpp"

namespace vandrel::app {

namespace bj = boost::json;

httpd::Task<Result<bj::value>> ReadJsonValue(httpd::Exchange& ex, std::size_t limit) {
    // The body is read whole before it is parsed: the parser's reading of a number split
    // across two writes is not always the one of the same number whole, and what follows
    // the value must be seen anyway.
    std::string body;
    std::array<char, 16 * 1024> buf;
    for (;;) {
        const httpd::ReadResult r = co_await ex.ReadBody(buf);
        if (r.error) co_return UnknownError(httpd::BodyErrorText(r.error));
        if (r.bytes == 0) break;
        if (r.bytes > limit - body.size()) co_return TooLargeError("body too large");
        body.append(buf.data(), r.bytes);
    }
    bj::parse_options options;
    options.allow_invalid_utf8 = true;
    boost::system::error_code ec;
    bj::value v = bj::parse(body, ec, {}, options);
    if (ec) co_return InvalidError(ec.message());
    co_return v;
}

Result<std::string> TextMember(const bj::value& v, std::string_view name) {
    if (v.is_null()) return std::string();
    if (!v.is_object()) return InvalidError("not an object");
    const bj::object& obj = v.as_object();
    const bj::value* found = json::FindMember(obj, name);
    if (found == nullptr || found->is_null()) return std::string();
    if (!found->is_string()) return InvalidError("member " + std::string(name) + " is not a string");
    return std::string(found->as_string());
}

}  // namespace vandrel::app
