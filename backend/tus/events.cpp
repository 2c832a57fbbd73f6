#include "tus/events.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace vandrel::tus {

namespace {

// Control characters would let a value forge or split a line; they are shown escaped.
void AppendValue(std::string& out, std::string_view v) {
    for (const char c : v) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            out += fmt::format("\\x{:02x}", u);
        } else {
            out += c;
        }
    }
}

}  // namespace

void LogEvent(std::string_view event, std::initializer_list<Detail> details) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::tm local{};
    const std::time_t secs = tv.tv_sec;
    localtime_r(&secs, &local);
    std::string line = fmt::format("[tus] {:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} event=\"{}\" ", local.tm_year + 1900,
                                   local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                                   static_cast<long>(tv.tv_usec), event);
    for (const auto& [key, value] : details) {
        line += key;
        line += "=\"";
        AppendValue(line, value);
        line += "\" ";
    }
    line += '\n';
    static std::mutex mu;
    std::lock_guard lock(mu);
    std::size_t off = 0;
    while (off < line.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}

}  // namespace vandrel::tus
