#pragma once
// A time stamp with one-second resolution, formatted once per second: the local-time
// conversion takes a process-wide lock, and both the Date header and the event log
// want the same text for every line within one second. Keep one per thread
// (thread_local); an instance is not safe to share.

#include <ctime>
#include <string_view>

namespace vandrel::text {

class SecondText {
public:
    enum class Zone { Utc, Local };
    // format as strftime reads it; the text must fit in 63 bytes.
    SecondText(const char* format, Zone zone) : format_(format), zone_(zone) {}

    // secs formatted, again only when secs differs from the last call's.
    std::string_view At(std::time_t secs);

private:
    const char* format_;
    Zone zone_;
    std::time_t cachedAt_ = -1;
    char text_[64] = "";
};

}  // namespace vandrel::text
