/*
 * Weighs each field as Beast parses it and fails the parse with header_limit once the running
 * total passes kHeaderLimit; trailer fields have their own total.
 */
#include "internal/httpd/parser.hpp"

#include <boost/beast/http/error.hpp>

namespace vandrel::httpd {

namespace beast = boost::beast;
namespace http = beast::http;

void Parser::on_field_impl(http::field name, beast::string_view nameText, beast::string_view value,
                           boost::system::error_code& ec) {
    // The 4 covers ": " and the line end: "Host" with "a.b" counts 4 + 3 + 4 = 11.
    const std::size_t size = nameText.size() + value.size() + 4;
    if (is_header_done()) {
        trailer_ += size;
        if (trailer_ > kHeaderLimit) ec = http::error::header_limit;
        return;
    }
    // "METHOD target HTTP/1.1\r\n" and the blank line that ends the block
    const std::size_t startLine = get().method_string().size() + get().target().size() + 12 + 2;
    header_ += size;
    if (startLine + header_ > kHeaderLimit) {
        ec = http::error::header_limit;
        return;
    }
    get().insert(name, nameText, value);
}

}  // namespace vandrel::httpd
