#pragma once
// The request parser of a connection.

#include <cstddef>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/system/error_code.hpp>

namespace vandrel::httpd {

// What browsers need, with room. It also keeps every field below what Beast's field
// container can hold (it throws on a name or value of 64 KiB), since no field can be
// longer than the header block or the read buffer, both of this size.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
static_assert(kHeaderLimit <= 65536);

// Beast's request parser, with fields counted before they are stored (Beast applies its
// header limit to the request line and to the fields each on their own), and trailers
// counted against the same limit and dropped: nothing may add header fields once the
// handler has read them.
class Parser final : public boost::beast::http::request_parser<boost::beast::http::buffer_body> {
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::system::error_code& ec) override;

    std::size_t header_ = 0;
    std::size_t trailer_ = 0;
};

}  // namespace vandrel::httpd
