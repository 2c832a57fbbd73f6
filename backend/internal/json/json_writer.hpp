#pragma once
// Compact JSON text with this service's escaping: <, > and & as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, control characters as \n \r \t \b \f or \u00xx, and every byte
// that is not part of valid UTF-8 as \ufffd.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel::json {

// Appends s as a quoted, escaped JSON string.
void AppendString(std::string& out, std::string_view s);

// Builds one compact JSON text. Separators are inserted automatically.
class Writer {
public:
    Writer& BeginObject();
    Writer& EndObject();
    Writer& BeginArray();
    Writer& EndArray();
    Writer& Key(std::string_view k);
    Writer& String(std::string_view v);
    Writer& Int(std::int64_t v);
    Writer& Bool(bool v);
    Writer& Null();
    // An object whose keys come in ascending byte order (std::map's order).
    Writer& StringMap(const std::map<std::string, std::string>& m);
    // An array of strings.
    Writer& StringList(const std::vector<std::string>& v);

    const std::string& str() const { return out_; }
    std::string Take() { return std::move(out_); }

private:
    void BeforeValue();

    std::string out_;
    std::vector<bool> first_;  // one per open container: no member written yet
    bool afterKey_ = false;
};

}  // namespace vandrel::json
