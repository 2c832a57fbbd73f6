#pragma once
// Reading members of a Boost.JSON object the way the media server and browsers write
// them: names match exactly or, failing that, regardless of ASCII letter case.

#include <string_view>

#include <boost/json/object.hpp>

namespace vandrel::json {

// The member called name, matched exactly, or else the last one whose name equals it
// ignoring letter case (the last wins, as with repeated names); nullptr when none.
const boost::json::value* FindMember(const boost::json::object& o, std::string_view name);

}  // namespace vandrel::json
