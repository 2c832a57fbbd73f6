#pragma once
// The program's settings, read once from the environment at start-up and only read
// afterwards.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/debuglog/debuglog.hpp"
#include "internal/result/result.hpp"

namespace vandrel::app {

struct Settings {
    std::string mediaRoot;    // VANDREL_MEDIA_ROOT, unchanged
    std::string userMapFile;  // VANDREL_USER_MAP_FILE
    std::string tusDir;       // VANDREL_TUS_DIR, or mediaRoot joined with ".vandrel-tus", cleaned
    std::string bind;         // VANDREL_BIND, ":8080" when unset
    std::string jellyfinUrl;  // JELLYFIN_URL
    // VANDREL_DEBUG and VANDREL_DRY_RUN: on only when the value is exactly "1".
    bool debug = false;
    bool dryRun = false;
    // JOURNAL_STREAM, set by systemd when standard error is the journal: "<dev>:<inode>".
    std::string journalStream;
    // Whether JOURNAL_STREAM names the file standard error is open on.
    bool stderrIsJournal = false;
    // VANDREL_SESSION_KEY byte for byte.
    std::string sessionKey;
    // false only for VANDREL_COOKIE_INSECURE exactly "1".
    bool cookieSecure = true;
    // VANDREL_CORS_ORIGINS: origins whose requests may carry credentials; "*" allows any.
    std::vector<std::string> corsOrigins;
    // VANDREL_PUBLIC_URL: scheme, host and optional prefix that upload URLs are built on.
    std::string publicUrl;
    // VANDREL_JELLYFIN_MEDIA_ROOT: the media root as the media server sees it.
    std::string jellyfinMediaRoot;
    // VANDREL_UPLOAD_EXPIRY (such as "72h"): how long an incomplete upload may stay
    // untouched before the sweep removes it; 0 keeps uploads for ever.
    std::chrono::seconds uploadExpiry{0};
    // VANDREL_FILED_RETENTION (such as "720h", the default: 30 days): how long what a
    // filed upload leaves in the store (its info file, its outcome record) stays, or the
    // expiry when that is shorter; 0 leaves it to the expiry.
    std::chrono::seconds filedRetention{30 * 24 * 3600};
    // VANDREL_STORE_RESERVE (such as "512M"): bytes of the store's file system that
    // uploads must leave free; a creation that would eat into them gets 413.
    std::int64_t storeReserve = std::int64_t{1} << 30;
    // Each user's share, 0 for no limit: VANDREL_USER_UPLOAD_BYTES (bytes in unfinished
    // uploads: declared lengths, and what deferred ones hold), VANDREL_USER_UPLOADS
    // (unfinished uploads) and VANDREL_USER_UPLOADS_PER_MINUTE (creations).
    std::int64_t userUploadBytes = std::int64_t{100} << 30;
    std::size_t userUploads = 1000;
    std::size_t userUploadsPerMinute = 1000;
    // VANDREL_LOGIN_LIMIT: failed logins per minute for one client address, and for one
    // user name, before logins are refused for the rest of the minute; 0 turns it off.
    unsigned loginLimit = 10;
    // VANDREL_EXIFTOOL: the ExifTool program that reads capture dates (upload date "auto").
    std::string exiftool = "/usr/bin/exiftool";
    // VANDREL_CAPTURE_TIMEOUT, VANDREL_CAPTURE_MEMORY: how long ExifTool may take over one
    // file, and how much address space it may have, before it is killed.
    std::chrono::seconds captureTimeout{5};
    std::int64_t captureMemory = std::int64_t{256} << 20;

    // VANDREL_FILE_MODE (octal): the exact permission bits of a filed file; unset keeps
    // the bits the upload store gave it.
    std::optional<unsigned> fileMode;
    // VANDREL_DIR_MODE (octal): the exact permission bits of the folders the service
    // makes; unset gives 0755 reduced by the umask.
    std::optional<unsigned> dirMode;
    // VANDREL_HEADER_TIMEOUT, VANDREL_IDLE_TIMEOUT, VANDREL_BODY_TIMEOUT: how long a
    // connection may wait on its client (0: without bound).
    std::chrono::seconds headerTimeout{30};
    std::chrono::seconds idleTimeout{120};
    std::chrono::seconds bodyTimeout{60};
    // VANDREL_MAX_CONNECTIONS: connections served at once; 0 derives it from the
    // open-file limit once that has been raised.
    std::size_t maxConnections = 0;
    // VANDREL_STOP_TIMEOUT: how long a stop (SIGTERM, SIGINT) lets requests in flight,
    // the filing under way and the rescans waiting finish before the process exits.
    std::chrono::seconds stopTimeout{10};
    // VANDREL_MAX_CONNECTIONS_PER_CLIENT: connections of one client address at once;
    // unset leaves it to the server (a share of the total), 0 turns it off.
    std::optional<std::size_t> maxConnectionsPerClient;
    // VANDREL_BODY_MIN_RATE: bytes a second a request body must bring on average over
    // each VANDREL_BODY_TIMEOUT; 0 turns it off.
    std::size_t bodyMinRate = 300;
};

// "72h", "1h30m", "90s", "1.5h": whole seconds, or nullopt when the text is no duration.
std::optional<std::chrono::seconds> ParseDuration(std::string_view text);

// "1073741824", "512M", "2G", "1GiB" (K, M, G, T: powers of 1024): bytes, or nullopt
// when the text is no size or too large.
std::optional<std::int64_t> ParseByteSize(std::string_view text);

// "0640", "640", "2775": permission bits up to max, or nullopt when the text is no octal
// number or more than max.
std::optional<unsigned> ParseMode(std::string_view text, unsigned max);
// The duration in variable k (def when unset or empty): zero, or at least one second;
// anything else is an error that names the variable.
Result<std::chrono::seconds> DurationSetting(const char* k, std::string_view def);

// A count of at least min in variable k, or def when it is unset or empty; anything
// else is an error that names the variable.
Result<std::size_t> CountSetting(const char* k, std::size_t def, std::size_t min);

// The byte size in variable k (def when unset or empty), as ParseByteSize reads it;
// anything else is an error that names the variable.
Result<std::int64_t> ByteSizeSetting(const char* k, std::string_view def);

// The value of variable k, or def when it is unset or empty.
std::string env(const char* k, std::string_view def);

// With an error: writes "msg: error" to the process log and exits with status 1.
void must(const debuglog::Log& log, const Result<void>& r, std::string_view msg);

// The process log's flags the settings give.
debuglog::Flags LogFlags(const Settings& s);

// mediaRoot joined with ".vandrel-tus" and cleaned lexically.
std::string DefaultTusDir(std::string_view mediaRoot);

// "a, b ,c" -> {"a", "b", "c"}
std::vector<std::string> SplitOrigins(std::string_view list);

// Reads every setting of the process, once, at start-up; a value that cannot be read ends
// the process with a line naming its variable. Nothing else reads the environment.
Settings LoadSettings();

}  // namespace vandrel::app
