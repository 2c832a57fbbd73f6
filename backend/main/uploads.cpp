#include "main/uploads.hpp"

#include "internal/auth/auth.hpp"
#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/confined.hpp"
#include "internal/fs/fs.hpp"
#include "internal/httpd/responses.hpp"
#include "internal/naming/naming.hpp"
#include "internal/text/text.hpp"
#include "tus/engine.hpp"

namespace vandrel::app {

namespace {

using debuglog::Logf;

std::string Meta(const tus::UploadInfo& info, const char* key) {
    auto it = info.MetaData.find(key);
    return it == info.MetaData.end() ? std::string() : it->second;
}

std::string TrimSlashes(std::string_view s) {
    while (s.starts_with('/')) s.remove_prefix(1);
    while (s.ends_with('/')) s.remove_suffix(1);
    return std::string(s);
}

// "2024.03.09.Trip.jpg" with n = 2 gives "2024.03.09.Trip_2.jpg"; the description is
// shortened when the suffix would make it longer than a final name allows.
std::string WithSuffix(const std::string& finalName, int n) {
    constexpr std::size_t kDateLen = 11;  // "YYYY.MM.DD."
    const std::size_t dot = finalName.rfind('.');
    std::string desc = finalName.substr(kDateLen, dot - kDateLen);
    const std::string suffix = "_" + std::to_string(n);
    if (desc.size() + suffix.size() > naming::descMax) desc.resize(naming::descMax - suffix.size());
    return finalName.substr(0, kDateLen) + desc + suffix + finalName.substr(dot);
}

std::string Parent(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Files src into dir (relative to the user root) under finalName, or beside it under the
// next free suffixed name when a file holds the name already; never replaces anything,
// never leaves the user root. Gives the path it got relative to the user root.
Result<std::string> FileWithoutOverwrite(const App& app, const std::string& root, std::string_view dir,
                                         const std::string& src, const std::string& finalName) {
    const auto names = [&](int n) { return n == 1 ? finalName : WithSuffix(finalName, n); };
    return fs::FileInto(app.absMediaRoot, root, dir, src, names, 10000, FolderMode(app), app.settings.fileMode);
}

// The folders of a filing, made in a dry run as well.
void MakeFolders(const App& app, const std::string& root, std::string_view dir) {
    const fs::DirMode mode = FolderMode(app);
    if (auto userRoot = fs::OpenUserRoot(app.absMediaRoot, root, &mode)) (void)fs::MakeDirs(*userRoot, dir, mode);
}

}  // namespace

httpd::Handler tusRoutes(const App& app) {
    return [&app](httpd::Exchange& ex) -> httpd::Task<void> {
        // sessionRequired: the engine sees no request without a valid session.
        const auto claims = CurrentUser(ex.req);
        if (!claims) co_return httpd::Error(ex.res, "unauthorized", 401);
        const std::string& m = ex.req.method;
        if (m != "POST" && m != "HEAD" && m != "PATCH" && m != "DELETE" && m != "GET") {
            ex.res.status = 405;
            for (const char* allowed : {"POST", "HEAD", "PATCH", "DELETE", "GET"}) ex.res.headers.Add("Allow", allowed);
            co_return;
        }
        co_await app.engine->Serve(ex, claims->Username);
    };
}

Result<session::Claims> claimsFromHook(const tus::UploadEvent& event) {
    std::vector<std::string_view> cookies;
    if (auto it = event.Request.Header.find("Cookie"); it != event.Request.Header.end())
        for (const auto& v : it->second) cookies.emplace_back(v);
    return auth::CurrentUser(cookies);
}

void ProcessUpload(const App& app, const tus::UploadEvent& event) {
    const tus::UploadInfo& info = event.Upload;
    const auto claims = claimsFromHook(event);
    if (!claims) return Logf("tus: no session: {}", claims.error());
    const std::string desc(text::TrimSpace(Meta(info, "desc")));
    if (desc.empty()) return Logf("tus: missing desc; rejecting");
    const std::string date(text::TrimSpace(Meta(info, "date")));
    const std::string subdir = TrimSlashes(text::TrimSpace(Meta(info, "subdir")));
    std::string filename = Meta(info, "filename");
    if (filename.empty()) filename = "upload.bin";

    const auto userDir = app.users.Resolve(claims->Username);
    if (!userDir) return Logf("tus: user map missing: {}", userDir.error());
    const auto finalName = naming::ComposeFinalName(date, desc, filename);
    if (!finalName) return Logf("tus: bad target name: {}", finalName.error());
    const auto root = fs::SafeJoin(app.settings.mediaRoot, *userDir);
    if (!root) return Logf("tus: path escape prevented: {}", root.error());
    const std::string rel = subdir.empty() ? *finalName : fs::Clean(subdir + "/" + *finalName);
    const auto target = fs::SafeJoin(*root, rel);
    if (!target) return Logf("tus: path escape prevented: {}", target.error());

    auto src = info.Storage.find("Path");
    const std::string source = src == info.Storage.end() ? std::string() : src->second;
    const std::string parent = Parent(*target);
    const std::string_view dir = fs::Below(*root, parent).value_or("");

    std::string filed = *target;
    if (debuglog::DryRun) {
        MakeFolders(app, *root, dir);
        Logf("[DRY] move {} -> {}", source, *target);
    } else {
        auto moved = FileWithoutOverwrite(app, *root, dir, source, *finalName);
        if (!moved && fs::Escapes(moved.error())) return Logf("tus: path escape prevented: {}", moved.error());
        if (!moved) return Logf("move failed: {}", moved.error());
        filed = fs::Clean(*root + "/" + *moved);
    }
    Logf("uploaded: {}", filed);
    RefreshLibrary(app, claims->JFToken, {{filed, "Created"}});
}

std::thread completionProcessor(tus::CompletionQueue& queue, const App& app) {
    return std::thread([&queue, &app] {
        while (auto event = queue.Take()) ProcessUpload(app, *event);
    });
}

}  // namespace vandrel::app
