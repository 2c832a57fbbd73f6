#include "main/settings.hpp"

#include <cstdlib>

#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/fs.hpp"
#include "internal/text/text.hpp"

namespace vandrel::app {

std::string env(const char* k, std::string_view def) {
    const char* v = std::getenv(k);
    if (v == nullptr || *v == '\0') return std::string(def);
    return v;
}

void must(const Result<void>& r, std::string_view msg) {
    if (r) return;
    debuglog::Fatal(std::string(msg) + ": " + r.error().text);
}

std::string DefaultTusDir(std::string_view mediaRoot) {
    std::string joined(mediaRoot);
    if (!joined.empty()) joined += '/';
    joined += ".vandrel-tus";
    return fs::Clean(joined);
}

std::vector<std::string> SplitOrigins(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = text::TrimSpace(list.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

Settings LoadSettings() {
    Settings s;
    s.mediaRoot = env("VANDREL_MEDIA_ROOT", "/media");
    s.userMapFile = env("VANDREL_USER_MAP_FILE", "/config/user-map.yaml");
    const std::string defaultTusDir = DefaultTusDir(s.mediaRoot);
    s.tusDir = env("VANDREL_TUS_DIR", defaultTusDir);
    s.corsOrigins = SplitOrigins(env("VANDREL_CORS_ORIGINS", ""));
    s.publicUrl = env("VANDREL_PUBLIC_URL", "");
    s.jellyfinMediaRoot = env("VANDREL_JELLYFIN_MEDIA_ROOT", "");
    return s;
}

}  // namespace vandrel::app
