/*
 * Turns environment variables into one Settings value at start-up. The work is layered: env reads
 * the text, the Parse functions turn it into a value or nullopt and know nothing of variables, and
 * the Setting functions join the two and name the variable in their error. LoadSettings runs them
 * in order and ends the process at the first value refused, so main never sees a half-filled
 * result.
 */
#include "main/settings.hpp"

#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/fs.hpp"
#include "internal/text/text.hpp"

namespace vandrel::app {

// A variable set to nothing counts as unset: VANDREL_BIND="" still gives ":8080". No setting can
// therefore be emptied to override a default that is not empty.
std::string env(const char* k, std::string_view def) {
    const char* v = std::getenv(k);
    if (v == nullptr || *v == '\0') return std::string(def);
    return v;
}

// Callers go on to use the value they checked, as main does with the user map, so this must not
// return on a failure.
void must(const debuglog::Log& log, const Result<void>& r, std::string_view msg) {
    if (r) return;
    log.Fatal(std::string(msg) + ": " + r.error().message);
}

debuglog::Flags LogFlags(const Settings& s) { return {s.debug, s.dryRun, s.stderrIsJournal}; }

// "/media" gives "/media/.vandrel-tus". An empty root gets no slash, which keeps the result
// relative instead of placing it at the top of the filesystem.
std::string DefaultTusDir(std::string_view mediaRoot) {
    std::string joined(mediaRoot);
    if (!joined.empty()) joined += '/';
    joined += ".vandrel-tus";
    return fs::Clean(joined);
}

// Blank items are dropped and the order is kept: " a, ,b," gives "a" and "b".
std::vector<std::string> SplitOrigins(std::string_view list) {
    std::vector<std::string> out;
    while (!list.empty()) {
        const std::size_t comma = list.find(',');
        const std::string_view item = text::TrimSpace(list.substr(0, comma));
        if (!item.empty()) out.emplace_back(item);
        // npos + 1 wraps to 0, so without this break the last item would be read again without
        // end.
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

// Adds up number and unit pairs: "1h30m" is 3600 + 1800 = 5400 s, and "1.5m" is 90 s. Only "0" may
// stand without a unit, so "30" is refused, and so is a sign.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text) {
    if (text == "0") return std::chrono::seconds{0};
    if (text.empty()) return std::nullopt;
    double total = 0;
    while (!text.empty()) {
        std::size_t n = 0;
        while (n < text.size() && ((text[n] >= '0' && text[n] <= '9') || text[n] == '.')) ++n;
        if (n == 0) return std::nullopt;
        double value = 0;
        try {
            // A lone "." gets past the scan above but makes stod throw.
            value = std::stod(std::string(text.substr(0, n)));
        } catch (...) {
            return std::nullopt;
        }
        text.remove_prefix(n);
        // The unit runs to the next digit or dot, so "ms" is read whole and not as "m" first.
        std::size_t u = 0;
        while (u < text.size() && !((text[u] >= '0' && text[u] <= '9') || text[u] == '.')) ++u;
        const std::string_view unit = text.substr(0, u);
        text.remove_prefix(u);
        if (unit == "h") value *= 3600;
        else if (unit == "m") value *= 60;
        else if (unit == "s") value *= 1;
        else if (unit == "ms") value /= 1e3;
        else return std::nullopt;
        total += value;
    }
    // The fraction is dropped from the sum, not from each part: "500ms" gives 0, "500ms500ms"
    // gives 1.
    return std::chrono::seconds{static_cast<long long>(total)};
}

// Units are powers of 1024, so "2G", "2GB" and "2GiB" are all 2147483648. Just the first letter
// may be in either case: "2gb" is refused, and so is "10B".
std::optional<std::int64_t> ParseByteSize(std::string_view text) {
    std::size_t n = 0;
    std::int64_t value = 0;
    for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n) {
        const int digit = text[n] - '0';
        // Tested before multiplying, since signed overflow is undefined. The highest value ends in
        // 807, so 922337203685477580 may still take a 7 but not an 8.
        if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    if (n == 0) return std::nullopt;
    std::string_view unit = text.substr(n);
    if (unit.empty()) return value;
    int shift = 0;
    switch (unit[0]) {
        case 'K':
        case 'k': shift = 10; break;
        case 'M':
        case 'm': shift = 20; break;
        case 'G':
        case 'g': shift = 30; break;
        case 'T':
        case 't': shift = 40; break;
        default: return std::nullopt;
    }
    unit.remove_prefix(1);
    if (!unit.empty() && unit != "B" && unit != "iB") return std::nullopt;
    // For T the bound is 8388607: one more would shift into the sign bit.
    if (value > (std::numeric_limits<std::int64_t>::max() >> shift)) return std::nullopt;
    return value << shift;
}

// The text is octal with or without a leading zero: "755" and "0755" are the same mode. Six digits
// fill at most 18 bits, so the sum cannot overflow before it meets max.
std::optional<unsigned> ParseMode(std::string_view text, unsigned max) {
    if (text.empty() || text.size() > 6) return std::nullopt;
    unsigned mode = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        mode = mode * 8 + static_cast<unsigned>(c - '0');
    }
    if (mode > max) return std::nullopt;
    return mode;
}

namespace {

// An unset or empty variable gives nullopt; a bad value stops the start-up, naming it.
std::optional<unsigned> ModeSetting(const debuglog::Log& log, const char* name, unsigned max) {
    const std::string text = env(name, "");
    if (text.empty()) return std::nullopt;
    const auto mode = ParseMode(text, max);
    if (!mode) log.Fatal(fmt::format("{}: not an octal mode of at most {:04o}: \"{}\"", name, max, text));
    return mode;
}

}  // namespace

// A zero written as such, like "0s", passes because it holds no digit from 1 to 9; "0.4s" does and
// is refused.
Result<std::chrono::seconds> DurationSetting(const char* k, std::string_view def) {
    const std::string text = env(k, def);
    const auto d = ParseDuration(text);
    // "500ms" would round to 0, which turns the limit off: refuse rather than surprise.
    if (!d || (d->count() == 0 && text.find_first_of("123456789") != std::string::npos))
        return InvalidError(std::string(k) + ": \"" + text +
                            "\" is not a duration of whole seconds such as 30s, 2m or 1h");
    return *d;
}

Result<std::size_t> CountSetting(const char* k, std::size_t def, std::size_t min) {
    const std::string text = env(k, "");
    if (text.empty()) return def;
    const auto parsed = text::ParseDecimal(text, 1'000'000'000);
    if (!parsed) return InvalidError(std::string(k) + ": \"" + text + "\" is not a count");
    const auto n = static_cast<std::size_t>(*parsed);
    if (n < min) return InvalidError(fmt::format("{}: must be at least {}", k, min));
    return n;
}

// The default goes through the same parser, so callers write it as a user would.
Result<std::int64_t> ByteSizeSetting(const char* k, std::string_view def) {
    const std::string text = env(k, def);
    if (auto bytes = ParseByteSize(text)) return *bytes;
    return InvalidError(std::string(k) + ": \"" + text + "\" is not a size in bytes such as 512M or 2G");
}

Settings LoadSettings() {
    Settings s;
    s.debug = env("VANDREL_DEBUG", "") == "1";
    s.dryRun = env("VANDREL_DRY_RUN", "") == "1";
    s.journalStream = env("JOURNAL_STREAM", "");
    // First, so that a setting refused below reaches the journal as an error.
    s.stderrIsJournal = !s.journalStream.empty() && debuglog::StderrIsJournal(s.journalStream);
    // LogFlags reads debug, dryRun and stderrIsJournal, so all three are set before this line.
    const debuglog::Log log(LogFlags(s));
    const auto Must = [&log]<class T>(Result<T> r) {
        if (!r) log.Fatal(r.error().message);
        return std::move(r.value());
    };
    s.sessionKey = env("VANDREL_SESSION_KEY", "");
    // Just the exact text "1" turns this off; "true" or "yes" leaves the cookie secure.
    s.cookieSecure = env("VANDREL_COOKIE_INSECURE", "") != "1";
    s.jellyfinUrl = env("JELLYFIN_URL", "");
    s.bind = env("VANDREL_BIND", ":8080");
    s.mediaRoot = env("VANDREL_MEDIA_ROOT", "/media");
    s.userMapFile = env("VANDREL_USER_MAP_FILE", "/config/user-map.yaml");
    // Follows mediaRoot, so moving the media root moves the default store with it.
    const std::string defaultTusDir = DefaultTusDir(s.mediaRoot);
    s.tusDir = env("VANDREL_TUS_DIR", defaultTusDir);
    s.corsOrigins = SplitOrigins(env("VANDREL_CORS_ORIGINS", ""));
    s.publicUrl = env("VANDREL_PUBLIC_URL", "");
    s.jellyfinMediaRoot = env("VANDREL_JELLYFIN_MEDIA_ROOT", "");
    s.uploadExpiry = Must(DurationSetting("VANDREL_UPLOAD_EXPIRY", "0"));
    // 720h is 30 days, written in hours because the parser has no unit for days.
    s.filedRetention = Must(DurationSetting("VANDREL_FILED_RETENTION", "720h"));
    s.storeReserve = Must(ByteSizeSetting("VANDREL_STORE_RESERVE", "1G"));
    s.userUploadBytes = Must(ByteSizeSetting("VANDREL_USER_UPLOAD_BYTES", "100G"));
    s.userUploads = Must(CountSetting("VANDREL_USER_UPLOADS", 1000, 0));
    s.userUploadsPerMinute = Must(CountSetting("VANDREL_USER_UPLOADS_PER_MINUTE", 1000, 0));
    s.loginLimit = static_cast<unsigned>(Must(CountSetting("VANDREL_LOGIN_LIMIT", 10, 0)));
    s.exiftool = env("VANDREL_EXIFTOOL", "/usr/bin/exiftool");
    s.captureTimeout = Must(DurationSetting("VANDREL_CAPTURE_TIMEOUT", "5s"));
    // 0 would take no time at all over a file; without a bound it would not be a limit.
    if (s.captureTimeout.count() == 0) log.Fatal("VANDREL_CAPTURE_TIMEOUT: must be at least 1s");
    s.captureMemory = Must(ByteSizeSetting("VANDREL_CAPTURE_MEMORY", "256M"));
    // 32M itself is accepted. This also catches a forgotten unit: "256" means 256 bytes.
    if (s.captureMemory < (std::int64_t{32} << 20)) log.Fatal("VANDREL_CAPTURE_MEMORY: must be at least 32M");
    // Set-user-ID and set-group-ID bits have no business on a file from a browser.
    s.fileMode = ModeSetting(log, "VANDREL_FILE_MODE", 0777);
    // Directories may carry the special bits: under 2775, new entries take the directory's group.
    s.dirMode = ModeSetting(log, "VANDREL_DIR_MODE", 07777);
    s.headerTimeout = Must(DurationSetting("VANDREL_HEADER_TIMEOUT", "30s"));
    s.idleTimeout = Must(DurationSetting("VANDREL_IDLE_TIMEOUT", "2m"));
    s.bodyTimeout = Must(DurationSetting("VANDREL_BODY_TIMEOUT", "60s"));
    // CountSetting returns its default without testing it against the minimum, so unset gives 0
    // while a written 0 is refused.
    s.maxConnections = Must(CountSetting("VANDREL_MAX_CONNECTIONS", 0, 1));
    s.stopTimeout = Must(DurationSetting("VANDREL_STOP_TIMEOUT", "10s"));
    // Unset leaves the field's own initial value, which keeps it distinct from a written 0.
    if (!env("VANDREL_MAX_CONNECTIONS_PER_CLIENT", "").empty())
        s.maxConnectionsPerClient = Must(CountSetting("VANDREL_MAX_CONNECTIONS_PER_CLIENT", 0, 0));
    s.bodyMinRate = Must(CountSetting("VANDREL_BODY_MIN_RATE", 300, 0));
    return s;
}

}  // namespace vandrel::app
