/*
 * Builds the message and code of a failed system call from its errno, and rewrites such messages
 * so that they show paths relative to a root. Failure and LinkFailure pair CodeOf with the
 * matching text function, and both texts end in Reason. RelativeTo works on the finished text
 * alone, so it relies on the "op path: reason" layout made here.
 */
#include "internal/syserr/syserr.hpp"

#include <cerrno>
#include <cstring>

namespace vandrel::syserr {

std::string Reason(int err) {
    char buf[256];
    std::string text = ::strerror_r(err, buf, sizeof buf);  // the GNU form, which returns the text
    if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
    return text;
}

std::string Text(std::string_view op, std::string_view path, int err) {
    std::string out(op);
    out += ' ';
    out += path;
    out += ": ";
    out += Reason(err);
    return out;
}

std::string LinkText(std::string_view op, std::string_view oldPath, std::string_view newPath, int err) {
    std::string out(op);
    out += ' ';
    out += oldPath;
    out += ' ';
    out += newPath;
    out += ": ";
    out += Reason(err);
    return out;
}

Code CodeOf(int err) {
    switch (err) {
        case ENOENT: return Code::NotFound;
        case EEXIST: return Code::Exists;
        case EFBIG:
        case ENAMETOOLONG: return Code::TooLarge;
        case EACCES:
        case EPERM: return Code::Denied;
        default: return Code::Unknown;
    }
}

Error Failure(std::string_view op, std::string_view path, int err) { return Error{CodeOf(err), Text(op, path, err)}; }

Error LinkFailure(std::string_view op, std::string_view oldPath, std::string_view newPath, int err) {
    return Error{CodeOf(err), LinkText(op, oldPath, newPath, err)};
}

std::string RelativeTo(std::string_view text, std::string_view root) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0;;) {
        // An empty root would match at every position without moving forward, so it counts as not
        // found.
        const std::size_t found = root.empty() ? std::string_view::npos : text.find(root, at);
        if (found == std::string_view::npos) {
            out.append(text.substr(at));
            break;
        }
        out.append(text.substr(at, found - at));
        const std::size_t end = found + root.size();
        // The end of the text counts as the end of a path, as a colon does.
        const char next = end < text.size() ? text[end] : ':';
        // A path starts the text or follows the space after the operation or another path.
        const bool startsPath = found == 0 || text[found - 1] == ' ';
        // Skipping the slash as well turns "/m/alice/x" with root "/m/alice" into "x".
        if (startsPath && next == '/' && root != "/") {
            at = end + 1;
        } else if (startsPath && (next == ':' || next == ' ')) {
            out += '.';
            at = end;
        } else {
            out.append(root);
            at = end;
        }
    }
    // What still looks absolute here was not below root. For "open /m/alice2/x: permission denied"
    // the cut keeps "open" and the part from the last ": " on, which gives "open: permission
    // denied". Without both marks in that order, a fixed text is returned.
    if (!out.starts_with('/') && out.find(" /") == std::string::npos) return out;
    const std::size_t opEnd = out.find(' ');
    const std::size_t reason = out.rfind(": ");
    if (opEnd == std::string::npos || reason == std::string::npos || reason < opEnd) return "file system failure";
    return out.substr(0, opEnd) + out.substr(reason);
}

}  // namespace vandrel::syserr
