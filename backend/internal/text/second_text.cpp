/*
 * Formats again only when the second changes; the returned view points into the object, so a call
 * for another second overwrites it.
 */
#include "internal/text/second_text.hpp"

namespace vandrel::text {

std::string_view SecondText::At(std::time_t secs) {
    if (secs != cachedAt_) {
        std::tm tm{};
        if (zone_ == Zone::Utc) {
            gmtime_r(&secs, &tm);
        } else {
            localtime_r(&secs, &tm);
        }
        std::strftime(text_, sizeof text_, format_, &tm);
        cachedAt_ = secs;
    }
    return text_;
}

}  // namespace vandrel::text
