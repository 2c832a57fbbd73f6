/*
 * Turns an UploadInfo into the text of its info file and back. EncodeInfo writes the members in a
 * fixed order. DecodeInfo parses the text, takes the members in the order they stand there and
 * hands each one that is not null to ReadMember, which picks the field by name and a reader by the
 * field's type. The first reader to fail ends the decoding, and its message names the member.
 */
#include "tus/upload_info.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/json/json_writer.hpp"

namespace vandrel::tus {

namespace bj = boost::json;

std::string EncodeInfo(const UploadInfo& info) {
    json::Writer w;
    w.BeginObject();
    w.Key("ID").String(info.ID);
    w.Key("Size").Int(info.Size);
    w.Key("SizeIsDeferred").Bool(info.SizeIsDeferred);
    w.Key("Offset").Int(info.Offset);
    w.Key("MetaData").StringMap(info.MetaData);
    w.Key("IsPartial").Bool(info.IsPartial);
    w.Key("IsFinal").Bool(info.IsFinal);
    // No list and an empty list are written differently, null and [], so that decoding can tell
    // them apart.
    w.Key("PartialUploads");
    if (info.PartialUploads) {
        w.StringList(*info.PartialUploads);
    } else {
        w.Null();
    }
    w.Key("Storage").StringMap(info.Storage);
    w.Key("Owner").String(info.Owner);
    w.EndObject();
    return w.Take();
}

namespace {

Error WrongType(std::string_view key, std::string_view want) {
    return InvalidError(std::string(key) + " is not " + std::string(want));
}

Result<void> ReadString(const bj::value& v, std::string_view key, std::string& out) {
    if (!v.is_string()) return WrongType(key, "a string");
    out.assign(v.get_string().data(), v.get_string().size());
    return {};
}

Result<void> ReadInt(const bj::value& v, std::string_view key, std::int64_t& out) {
    // Boost.JSON keeps a number as int64 only if it is whole and fits, so 1.5 (a double) and
    // 18446744073709551615 (a uint64) are both refused here. A negative number passes.
    if (!v.is_int64()) return WrongType(key, "a 64-bit integer");
    out = v.get_int64();
    return {};
}

Result<void> ReadBool(const bj::value& v, std::string_view key, bool& out) {
    if (!v.is_bool()) return WrongType(key, "a boolean");
    out = v.get_bool();
    return {};
}

Result<void> ReadStringMap(const bj::value& v, std::string_view key, std::map<std::string, std::string>& out) {
    if (!v.is_object()) return WrongType(key, "an object of strings");
    // A failure further down leaves out partly filled; DecodeInfo then returns the error and drops
    // the whole info.
    out.clear();
    for (const auto& member : v.get_object()) {
        if (!member.value().is_string()) return WrongType(key, "an object of strings");
        out[std::string(member.key())] = std::string(member.value().get_string());
    }
    return {};
}

Result<void> ReadStringList(const bj::value& v, std::string_view key, std::vector<std::string>& out) {
    if (!v.is_array()) return WrongType(key, "an array of strings");
    out.clear();
    for (const auto& item : v.get_array()) {
        if (!item.is_string()) return WrongType(key, "an array of strings");
        out.emplace_back(item.get_string());
    }
    return {};
}

Result<void> ReadMember(std::string_view key, const bj::value& v, UploadInfo& info) {
    if (key == "ID") return ReadString(v, key, info.ID);
    if (key == "Size") return ReadInt(v, key, info.Size);
    if (key == "SizeIsDeferred") return ReadBool(v, key, info.SizeIsDeferred);
    if (key == "Offset") return ReadInt(v, key, info.Offset);
    if (key == "MetaData") return ReadStringMap(v, key, info.MetaData);
    if (key == "IsPartial") return ReadBool(v, key, info.IsPartial);
    if (key == "IsFinal") return ReadBool(v, key, info.IsFinal);
    // The list is made before the value is checked, so [] gives an empty list that is present. A
    // null never gets this far and leaves it absent.
    if (key == "PartialUploads") return ReadStringList(v, key, info.PartialUploads.emplace());
    if (key == "Storage") return ReadStringMap(v, key, info.Storage);
    if (key == "Owner") return ReadString(v, key, info.Owner);
    // An unknown name counts as success, whatever its value.
    return {};
}

}  // namespace

Result<UploadInfo> DecodeInfo(std::string_view text) {
    bj::parse_options opts;
    opts.allow_invalid_utf8 = true;  // the writer never produces it; a hand-edited file still loads
    boost::system::error_code ec;
    const bj::value doc = bj::parse(text, ec, {}, opts);
    if (ec) return InvalidError(ec.message());
    if (!doc.is_object()) return InvalidError("not a JSON object");

    UploadInfo info;
    for (const auto& member : doc.get_object()) {
        // Skipped before the readers see it, since each of them would refuse null as a wrong type.
        if (member.value().is_null()) continue;
        Result<void> r = ReadMember(member.key(), member.value(), info);
        if (!r) return r.error();
    }
    return info;
}

}  // namespace vandrel::tus
