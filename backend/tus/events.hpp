#pragma once
// The engine's own event lines on standard output, written whether or not debug is on:
// [tus] 2026/12/20 02:31:07.123456 event="UploadCreated" id="..." size="10" url="..."
// Values are escaped as text::AppendEscaped does with quotes.

#include <initializer_list>
#include <string_view>
#include <utility>

namespace vandrel::tus {

using Detail = std::pair<std::string_view, std::string_view>;

void LogEvent(std::string_view event, std::initializer_list<Detail> details);

}  // namespace vandrel::tus
