#pragma once
// A header set: canonical name -> values in order, the form a request's headers take when
// they outlive the request (the completion event, the debug trace). std::map keeps names
// in byte order. Header-only on purpose: the debug log formats header sets without
// depending on the server.

#include <map>
#include <string>
#include <vector>

namespace vandrel::httpd {

using HeaderSet = std::map<std::string, std::vector<std::string>>;

}  // namespace vandrel::httpd
