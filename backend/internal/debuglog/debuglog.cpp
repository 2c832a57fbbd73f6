/*
 * Writes the process's log lines to standard error and builds the text forms that debug lines
 * carry. Fatal and Report end in Log::WriteLine, which puts a stamp or a journal priority in
 * front, escapes the message and hands the finished line over in one call. Report first asks the
 * per-kind windows, which copies of a Log share under one mutex, whether the line may go out. The
 * header and duration formatters keep no state and can be called in any order.
 */
#include "internal/debuglog/debuglog.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "internal/sys/sys.hpp"
#include "internal/text/second_text.hpp"
#include "internal/text/text.hpp"

namespace vandrel::debuglog {

namespace {

// Appends digits with trailing zeros removed (and the point when nothing remains).
void AppendFraction(std::string& out, long long whole, long long frac, int digits) {
    out += std::to_string(whole);
    if (frac == 0) return;
    std::string f = std::to_string(frac);
    // Restores the zeros that to_string drops: 5 with 9 digits becomes 000000005. frac must have
    // at most digits digits, or the unsigned subtraction wraps; callers pass a remainder modulo
    // the matching power of ten.
    f.insert(0, static_cast<std::size_t>(digits) - f.size(), '0');
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += '.';
    out += f;
}

}  // namespace

bool StderrIsJournal(std::string_view journalStream) { return IsJournal(STDERR_FILENO, journalStream); }

bool IsJournal(int fd, std::string_view journalStream) {
    const std::size_t colon = journalStream.find(':');
    if (colon == std::string_view::npos) return false;
    const auto dev = text::ParseDecimal(journalStream.substr(0, colon));
    const auto ino = text::ParseDecimal(journalStream.substr(colon + 1));
    struct stat st {};
    // fstat runs only once both numbers have parsed; a malformed value or a closed descriptor
    // counts as no journal.
    if (!dev || !ino || ::fstat(fd, &st) != 0) return false;
    return static_cast<std::uint64_t>(st.st_dev) == *dev && static_cast<std::uint64_t>(st.st_ino) == *ino;
}

struct Log::Windows {
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t written = 0;
        std::size_t held = 0;
    };
    std::mutex mu;
    std::map<std::string, Window, std::less<>> byKind;  // one per kind in the code
};

Log::Log(Flags flags) : flags_(flags), windows_(std::make_shared<Windows>()) {}

void Log::WriteLine(std::string_view message, Priority priority) const {
    thread_local text::SecondText stamp("%Y/%m/%d %H:%M:%S ", text::SecondText::Zone::Local);
    std::string line;
    if (flags_.journal) line = fmt::format("<{}>", static_cast<int>(priority));
    else line = stamp.At(std::time(nullptr));
    // Dropped before escaping, or the message's own ending would appear as \x0a in the text. Only
    // one goes: a second line feed stays and is escaped.
    if (message.ends_with('\n')) message.remove_suffix(1);
    // Names and paths from outside end up in log lines: a control character in them must
    // not start a forged line, nor a bidirectional override reorder what a reader sees.
    text::AppendEscaped(line, message);
    line.push_back('\n');
    sys::WriteLine(STDERR_FILENO, line);
}

void Log::Fatal(std::string_view message) const {
    WriteLine(message, Priority::Error);
    std::_Exit(1);
}

void Log::Report(Priority priority, std::string_view kind, std::string_view message) const {
    constexpr std::size_t kPerMinute = 10;
    using Window = Windows::Window;
    std::size_t held = 0;
    {
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(windows_->mu);
        auto& windows = windows_->byKind;
        // std::less<> lets the view be looked up as it is; a string is built only for a kind's
        // first line.
        auto it = windows.find(kind);
        if (it == windows.end()) it = windows.emplace(std::string(kind), Window{now}).first;
        Window& w = it->second;
        if (now - w.start >= std::chrono::minutes{1}) {
            // Saved before the reset wipes it. A window opens with a line, not on the clock's
            // minute: 13 lines within it give 10 written and 3 held, and the next line after it
            // mentions the 3.
            held = w.held;
            w = Window{now};
        }
        if (w.written >= kPerMinute) {
            ++w.held;
            return;
        }
        ++w.written;
    }
    // The lock is already released here, so a slow write to standard error keeps no other thread
    // waiting at the mutex.
    if (held == 0) return WriteLine(message, priority);
    WriteLine(fmt::format("{} ({} more like it in the last minute were not written)", message, held), priority);
}

HeaderSet RedactHeaders(const HeaderSet& headers) {
    HeaderSet out;
    for (const auto& [name, values] : headers) {
        std::string lower;
        lower.reserve(name.size());
        for (char c : name) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
        const bool secret =
            lower == "cookie" || lower.starts_with("authorization") || lower.find("token") != std::string::npos;
        out[name] = secret ? std::vector<std::string>{"<redacted>"} : values;
    }
    return out;
}

std::string FormatHeaderSet(const HeaderSet& headers) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [name, values] : headers) {
        if (!first) out += ' ';
        first = false;
        out += name;
        out += ":[";
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i) out += ' ';
            out += values[i];
        }
        out += ']';
    }
    out += ']';
    return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
    long long ns = d.count();
    if (ns <= 0) return "0s";
    std::string out;
    if (ns < 1'000) return std::to_string(ns) + "ns";
    if (ns < 1'000'000) {
        AppendFraction(out, ns / 1'000, ns % 1'000, 3);
        return out + "\u00b5s";
    }
    if (ns < 1'000'000'000) {
        AppendFraction(out, ns / 1'000'000, ns % 1'000'000, 6);
        return out + "ms";
    }
    const long long hours = ns / 3'600'000'000'000LL;
    ns %= 3'600'000'000'000LL;
    const long long minutes = ns / 60'000'000'000LL;
    ns %= 60'000'000'000LL;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Zero minutes are written once there are hours: 1h gives 1h0m0s, while 65250ms gives 1m5.25s.
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    AppendFraction(out, ns / 1'000'000'000, ns % 1'000'000'000, 9);
    return out + "s";
}

}  // namespace vandrel::debuglog
