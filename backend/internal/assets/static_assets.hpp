#pragma once
// Serves a bundle as the document root, the way a static file server does: redirects to
// the canonical form of directory and file paths, index.html or a generated listing for
// directories, content types by extension or by the first bytes, byte ranges.

#include <string>
#include <string_view>

#include "internal/assets/bundle.hpp"
#include "internal/httpd/exchange.hpp"

namespace vandrel::assets {

class FileServer {
public:
    explicit FileServer(const Bundle& bundle) : bundle_(&bundle) {}

    // Answers for the request's decoded path, which must begin with "/".
    void Serve(const httpd::Request& req, httpd::Response& res) const;

    httpd::Task<void> operator()(httpd::Exchange& ex) const {
        Serve(ex.req, ex.res);
        co_return;
    }

private:
    const Bundle* bundle_;
};

// The static assets handler over the web bundle compiled into the program.
httpd::Task<void> StaticAssets(httpd::Exchange& ex);

// The registered type for a file name's extension, or "" when it has none.
std::string_view TypeByExtension(std::string_view fileName);

// fs::Clean of path taken as rooted: "." and ".." resolved (never above the root),
// repeated separators collapsed, no trailing "/" except for the root.
std::string CleanPath(std::string_view path);

}  // namespace vandrel::assets
