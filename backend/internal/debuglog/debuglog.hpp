#pragma once
// The process log (standard error, "YYYY/MM/DD HH:MM:SS message"), the debug-only Logf,
// and the text forms the debug lines use: header sets and durations.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/httpd/header_set.hpp"
#include "internal/result/result.hpp"

namespace vandrel::debuglog {

using httpd::HeaderSet;

// Whether journalStream, the value of JOURNAL_STREAM ("<device>:<inode>"), names the file
// standard error is open on.
bool StderrIsJournal(std::string_view journalStream);
// The same for another descriptor (standard output shares the journal's stream when the
// unit sends both there).
bool IsJournal(int fd, std::string_view journalStream);

// The syslog priorities the lines carry in the journal (Detail: syslog's "debug", for Logf).
enum class Priority { Error = 3, Warning = 4, Info = 6, Detail = 7 };

// What the settings decide about the log.
struct Flags {
    bool debug = false;   // Logf writes (VANDREL_DEBUG)
    bool dryRun = false;  // the completion processor logs the moves it would make (VANDREL_DRY_RUN)
    // Standard error is the journal (JOURNAL_STREAM names it): each line then starts with
    // its priority as sd-daemon(3) writes it ("<3>") and carries no time stamp of its own,
    // since the journal keeps one.
    bool journal = false;
};

// The process log on standard error, with the flags it was built with. A copy is the same
// log: it shares the flags and the operator lines' rate limits (Report). A Log built
// without flags writes stamped lines and no debug lines.
class Log {
public:
    Log() : Log(Flags{}) {}
    explicit Log(Flags flags);

    bool Debug() const { return flags_.debug; }
    bool DryRun() const { return flags_.dryRun; }
    bool Journal() const { return flags_.journal; }

    // Writes one line, whole (see sys::WriteLine). A line feed is added unless the message
    // already ends with one; what text::AppendEscaped escapes is written escaped.
    void WriteLine(std::string_view message, Priority priority = Priority::Info) const;

    // Writes the line as an error, then ends the process with status 1 without any clean-up.
    [[noreturn]] void Fatal(std::string_view message) const;

    // Writes a formatted line only when Debug is on; with Debug off nothing is formatted.
    template <class... Args>
    void Logf(fmt::format_string<Args...> format, Args&&... args) const {
        if (!flags_.debug) return;
        WriteLine(fmt::format(format, std::forward<Args>(args)...), Priority::Detail);
    }

    // A line for the operator (a warning or an error, written whatever Debug says), at most
    // 10 a minute of each kind, so that no client can flood the log; the lines held back are
    // counted in the next one of that kind that is written. kind names the source, from the
    // code, never from outside.
    void Report(Priority priority, std::string_view kind, std::string_view message) const;

    template <class... Args>
    void Warnf(std::string_view kind, fmt::format_string<Args...> format, Args&&... args) const {
        Report(Priority::Warning, kind, fmt::format(format, std::forward<Args>(args)...));
    }

private:
    struct Windows;

    Flags flags_;
    std::shared_ptr<Windows> windows_;  // shared by the copies
};

// A copy in which Cookie, Authorization* and *token* names (compared in lower case) hold
// the single value "<redacted>".
HeaderSet RedactHeaders(const HeaderSet& headers);

// map[Name:[v1 v2] Other:[v]]
std::string FormatHeaderSet(const HeaderSet& headers);

// 0s, 850ns, 12.5µs, 1.5ms, 1m5.25s, 2h3m4.000000005s
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace vandrel::debuglog
