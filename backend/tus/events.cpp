/*
 * Writes one engine event as a single line of key="value" pairs on standard output. The whole line
 * is built in memory first and handed over in one call.
 */
#include "tus/events.hpp"

#include <sys/time.h>
#include <unistd.h>

#include <ctime>
#include <string>

#include <fmt/format.h>

#include "internal/sys/sys.hpp"
#include "internal/text/second_text.hpp"
#include "internal/text/text.hpp"

namespace vandrel::tus {

namespace {

// "2026/12/20 02:31:07"
std::string_view LocalSecond(std::time_t secs) {
    // One formatter per thread, so concurrent callers share no state.
    thread_local text::SecondText stamp("%Y/%m/%d %H:%M:%S", text::SecondText::Zone::Local);
    return stamp.At(secs);
}

}  // namespace

void LogEvent(EventForm form, std::string_view event, std::initializer_list<Detail> details) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    // Microseconds are padded to six digits: 42 becomes .000042. The event name and the keys go
    // out unescaped, so callers must pass plain words.
    std::string line = form == EventForm::Journal ? fmt::format("<6>[tus] event=\"{}\" ", event)
                                                  : fmt::format("[tus] {}.{:06} event=\"{}\" ", LocalSecond(tv.tv_sec),
                                                                static_cast<long>(tv.tv_usec), event);
    for (const auto& [key, value] : details) {
        line += key;
        line += "=\"";
        // A value is outside input: it must not end its quotes early and forge pairs.
        text::AppendEscaped(line, value, true);
        // The space follows the last pair too; the tests rely on it.
        line += "\" ";
    }
    line += '\n';
    sys::WriteLine(STDOUT_FILENO, line);
}

}  // namespace vandrel::tus
