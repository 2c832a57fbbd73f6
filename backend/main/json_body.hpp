#pragma once
// Reading one JSON value from a request body, the way the account and library endpoints
// take their input: the body is one value, white space around it allowed; anything after
// the value, or a body longer than the limit, is refused.

#include <cstddef>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "internal/httpd/exchange.hpp"
#include "internal/result/result.hpp"

namespace vandrel::app {

inline constexpr std::size_t kJsonBodyLimit = 1 << 20;

httpd::Task<Result<boost::json::value>> ReadJsonValue(httpd::Exchange& ex, std::size_t limit = kJsonBodyLimit);

// A text member of an object matched by name exactly or, failing that, without regard to
// ASCII letter case; the last matching member wins. A missing member or null leaves
// the text empty; any other type fails.
Result<std::string> TextMember(const boost::json::value& v, std::string_view name);

}  // namespace vandrel::app
