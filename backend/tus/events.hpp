#pragma once
// The engine's own event lines on standard output, written whether or not debug is on:
// [tus] 2026/12/20 02:31:07.123456 event="UploadCreated" id="..." size="10" url="..."
// Values are escaped as text::AppendEscaped does with quotes.

#include <initializer_list>
#include <string_view>
#include <utility>

namespace vandrel::tus {

using Detail = std::pair<std::string_view, std::string_view>;

// How the lines are written: with a time stamp of their own, or, when standard output is
// the journal, with the journal's priority prefix ("<6>") instead, since the journal keeps one.
enum class EventForm { Stamped, Journal };

void LogEvent(EventForm form, std::string_view event, std::initializer_list<Detail> details);

}  // namespace vandrel::tus
