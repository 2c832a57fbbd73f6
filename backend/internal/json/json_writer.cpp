/*
 * Builds compact JSON text by appending to one string. Each value method first calls BeforeValue,
 * which decides whether a comma is due, and then writes its token. That decision rests on a stack
 * with one flag per open container and on a flag that says a key was just written. Calls must nest
 * properly: each End pops the stack without checking that a Begin came before it.
 */
#include "internal/json/json_writer.hpp"

#include "internal/text/text.hpp"

namespace vandrel::json {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

void AppendString(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        // Bytes from 0x80 up are handled a whole sequence at a time, so i moves by r.size and
        // skips the ++i below. A valid character is copied through as its original bytes.
        if (c >= 0x80) {
            const text::Rune r = text::DecodeRune(s, i);
            if (!r.valid) {
                out += "\\ufffd";
            } else if (r.value == 0x2028) {
                out += "\\u2028";
            } else if (r.value == 0x2029) {
                out += "\\u2029";
            } else {
                out.append(s.substr(i, r.size));
            }
            i += r.size;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
        ++i;
    }
    out.push_back('"');
}

// Exactly one call must come before each key or value. In {"a":1,"b":2}, Key("a") clears the first
// flag, Int(1) uses up afterKey_ and so adds no comma, and Key("b") finds the flag false and adds
// one. At top level the stack is empty and nothing is separated.
void Writer::BeforeValue() {
    if (afterKey_) {
        afterKey_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_.push_back(',');
        first_.back() = false;
    }
}

Writer& Writer::BeginObject() {
    BeforeValue();
    out_.push_back('{');
    // Pushed only after BeforeValue, whose comma decision concerns the enclosing container.
    first_.push_back(true);
    return *this;
}

Writer& Writer::EndObject() {
    out_.push_back('}');
    first_.pop_back();
    return *this;
}

Writer& Writer::BeginArray() {
    BeforeValue();
    out_.push_back('[');
    first_.push_back(true);
    return *this;
}

Writer& Writer::EndArray() {
    out_.push_back(']');
    first_.pop_back();
    return *this;
}

Writer& Writer::Key(std::string_view k) {
    BeforeValue();
    AppendString(out_, k);
    out_.push_back(':');
    afterKey_ = true;
    return *this;
}

Writer& Writer::String(std::string_view v) {
    BeforeValue();
    AppendString(out_, v);
    return *this;
}

Writer& Writer::Int(std::int64_t v) {
    BeforeValue();
    out_ += std::to_string(v);
    return *this;
}

Writer& Writer::Bool(bool v) {
    BeforeValue();
    out_ += v ? "true" : "false";
    return *this;
}

Writer& Writer::Null() {
    BeforeValue();
    out_ += "null";
    return *this;
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& m) {
    BeginObject();
    for (const auto& [k, v] : m) Key(k).String(v);
    return EndObject();
}

Writer& Writer::StringList(const std::vector<std::string>& v) {
    BeginArray();
    for (const auto& s : v) String(s);
    return EndArray();
}

}  // namespace vandrel::json
