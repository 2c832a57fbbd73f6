#pragma once
// The device cookie: which device id a browser names itself by to the media server, and
// which user names it has logged in as. It lives beside the session cookie and outlasts
// it (400 days, the most a browser keeps a cookie), so that a browser stays one device in
// the media server's dashboard, a second login from it replaces its own earlier session,
// and its user keeps an allowance of logins that a stranger's guesses do not use up.
// Signed under the session key (Sessions::DeviceCookie, Sessions::ParseDevice in
// session.hpp): a browser cannot claim a name it never logged in as.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::session {

inline constexpr std::string_view kDeviceCookieName = "vandrel_device";
// The names a cookie keeps, most recent last; an older one makes way.
inline constexpr std::size_t kDeviceNames = 8;

struct Device {
    std::string ID;                  // as jellyfin::IsDeviceId accepts it
    std::vector<std::string> Names;  // login-limit keys of the names it logged in as

    bool Knows(std::string_view name) const;
    // Adds the name (as the most recent), keeping at most kDeviceNames.
    void Remember(std::string_view name);
};

}  // namespace vandrel::session
