#include "internal/usermap/usermap.hpp"

#include <fcntl.h>
#include <libfyaml.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "internal/fs/fs.hpp"
#include "internal/sys/sys.hpp"
#include "internal/text/text.hpp"

namespace vandrel::usermap {

namespace {

// The first document of one YAML text, with the reader's collected diagnostics. The
// scalars point into the text, so both live as long as this object.
class Document {
public:
    explicit Document(std::string text) : text_(std::move(text)) {}
    Document(const Document&) = delete;
    Document& operator=(const Document&) = delete;
    ~Document() {
        if (doc_ != nullptr) fy_parse_document_destroy(parser_, doc_);
        if (parser_ != nullptr) fy_parser_destroy(parser_);
        // destroy, not unref: only destroy frees the collected errors.
        if (diag_ != nullptr) fy_diag_destroy(diag_);
    }

    Result<void> Parse() {
        fy_diag_cfg dc;
        fy_diag_cfg_default(&dc);
        dc.fp = nullptr;
        dc.output_fn = [](fy_diag*, void*, const char*, size_t) {};  // errors are collected, not printed
        diag_ = fy_diag_create(&dc);
        if (diag_ == nullptr) return UnknownError("yaml: cannot create the reader");
        fy_diag_set_collect_errors(diag_, true);

        fy_parse_cfg cfg{};
        cfg.flags = FYPCF_QUIET;
        cfg.diag = diag_;
        parser_ = fy_parser_create(&cfg);
        if (parser_ == nullptr || fy_parser_set_string(parser_, text_.data(), text_.size()) != 0) {
            return UnknownError("yaml: cannot create the reader");
        }
        // Later documents are never parsed, so faults in them go unnoticed.
        doc_ = fy_parse_load_document(parser_);
        // Empty or comment-only text gives no document and no error.
        if (doc_ == nullptr && fy_parser_get_stream_error(parser_)) return InvalidError(Collected(false));
        return {};
    }

    fy_node* Root() const { return doc_ != nullptr ? fy_document_root(doc_) : nullptr; }

    // An error placed at the node, worded like the reader's own ("line 3 col 5: ...").
    Error At(fy_node* node, const char* what) {
        fy_node_report(node, FYET_ERROR, "%s", what);
        return InvalidError(Collected(true));
    }

private:
    // The first collected error (the cause of a syntax error) or the latest one.
    std::string Collected(bool latest) const {
        std::string found;
        void* it = nullptr;
        for (fy_diag_error* e; (e = fy_diag_errors_iterate(diag_, &it)) != nullptr;) {
            found = "line " + std::to_string(e->line) + " col " + std::to_string(e->column) + ": " + e->msg;
            if (!latest) break;
        }
        return found.empty() ? "yaml: invalid document" : found;
    }

    std::string text_;
    fy_diag* diag_ = nullptr;
    fy_parser* parser_ = nullptr;
    fy_document* doc_ = nullptr;
};

// libfyaml 0.7.12 never returns from a directive line holding a byte that is not UTF-8
// ("%\xff"), so such text is refused before it gets there, as YAML requires anyway.
Result<void> CheckUtf8(std::string_view yaml) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < yaml.size();) {
        const text::Rune r = text::DecodeRune(yaml, i);
        if (!r.valid)
            return InvalidError("line " + std::to_string(line) + " col " + std::to_string(col) + ": invalid UTF-8");
        col = yaml[i] == '\n' ? 1 : col + 1;
        if (yaml[i] == '\n') ++line;
        i += static_cast<std::size_t>(r.size);
    }
    return {};
}

std::string_view ScalarText(fy_node* node) {
    std::size_t len = 0;
    const char* s = fy_node_get_scalar(node, &len);
    return s != nullptr ? std::string_view(s, len) : std::string_view();
}

// The reader resolves no tags, so the plain words of the YAML 1.2 null are ours to spot.
bool IsNull(fy_node* node) {
    if (node == nullptr || fy_node_is_null(node)) return true;
    if (fy_node_get_type(node) != FYNT_SCALAR || fy_node_get_style(node) != FYNS_PLAIN) return false;
    const std::string_view t = ScalarText(node);
    return t == "~" || t == "null" || t == "Null" || t == "NULL";
}

// The node's text as written; anything but a scalar fails.
Result<std::string> Scalar(Document& doc, fy_node* node, const char* notScalar) {
    if (node == nullptr) return std::string();
    if (fy_node_is_alias(node)) return doc.At(node, "aliases are not supported");
    if (!fy_node_is_scalar(node)) return doc.At(node, notScalar);
    return std::string(ScalarText(node));
}

Result<UserMap> ReadUsers(Document& doc, fy_node* users) {
    UserMap out;
    void* it = nullptr;
    for (fy_node_pair* pair; (pair = fy_node_mapping_iterate(users, &it)) != nullptr;) {
        Result<std::string> name = Scalar(doc, fy_node_pair_key(pair), "user name is not a scalar");
        if (!name) return name.error();
        fy_node* value = fy_node_pair_value(pair);
        std::string dir;
        if (!IsNull(value)) {
            Result<std::string> text = Scalar(doc, value, "directory is not a scalar");
            if (!text) return text.error();
            dir = std::move(*text);
        }
        // The reader has already refused duplicate keys.
        out.Map[std::move(*name)] = std::move(dir);
    }
    return out;
}

Result<UserMap> ReadDocument(Document& doc) {
    fy_node* root = doc.Root();
    if (IsNull(root)) return UserMap{};
    if (!fy_node_is_mapping(root)) return doc.At(root, "top level is not a mapping");

    fy_node* users = nullptr;  // stays null without a "map" key: an empty map
    void* it = nullptr;
    for (fy_node_pair* pair; (pair = fy_node_mapping_iterate(root, &it)) != nullptr;) {
        Result<std::string> key = Scalar(doc, fy_node_pair_key(pair), "key is not a scalar");
        if (!key) return key.error();
        if (*key == "map") users = fy_node_pair_value(pair);
    }
    if (IsNull(users)) return UserMap{};
    if (fy_node_is_alias(users)) return doc.At(users, "aliases are not supported");
    if (!fy_node_is_mapping(users)) return doc.At(users, "map is not a mapping");
    return ReadUsers(doc, users);
}

}  // namespace

Result<std::string> UserMap::Resolve(std::string_view username) const {
    const auto it = Map.find(std::string(username));
    if (it == Map.end() || it->second.empty()) return NotFoundError("no mapping for user " + text::Quote(username));
    std::string dir = fs::Clean(it->second);
    if (dir == "." || dir == "/") return InvalidError("invalid target dir");
    return dir;
}

Result<UserMap> LoadUserMap(const std::string& path) {
    Result<std::string> text = sys::ReadFile(path);
    if (!text) return text.error();
    if (Result<void> utf8 = CheckUtf8(*text); !utf8) return utf8.error();
    Document doc(std::move(*text));
    if (Result<void> parsed = doc.Parse(); !parsed) return parsed.error();
    return ReadDocument(doc);
}

Result<std::string> UserRoot(const UserMap& users, std::string_view mediaRoot, std::string_view username) {
    Result<std::string> dir = users.Resolve(username);
    if (!dir) return dir.error();
    return fs::SafeJoin(mediaRoot, *dir);
}

}  // namespace vandrel::usermap
