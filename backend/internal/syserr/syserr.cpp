/*
 * Builds one-line messages for failed system calls by joining the operation, its path or paths and
 * the reason looked up from errno.
 */
#include "internal/syserr/syserr.hpp"

#include <cstring>

namespace vandrel::syserr {

std::string Reason(int err) {
    char buf[256];
    // The returned pointer may lead to a static string instead of buf, so the text has to be taken
    // from it.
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

}  // namespace vandrel::syserr
