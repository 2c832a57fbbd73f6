#pragma once
// Operations that can fail return a Result: a value, or an Error. An Error carries a code,
// which is what callers test to tell one failure from another, and a message, which is for
// people: it reaches logs, outcome records and answers as it is, and no caller tells
// failures apart by it. Nothing on a request path throws.

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace vandrel {

// What kind of failure an Error is: one list for every unit, as abseil's status codes are.
// A caller that tells no failures apart ignores it.
enum class Code {
    Unknown,   // nothing a caller tells apart: the message says what failed
    NotFound,  // what was asked for does not exist (ENOENT; an upload of another user)
    Exists,    // the name is taken (EEXIST)
    Invalid,   // input that breaks a rule: text that does not parse, a name no file can have
    BadDate,   // a date that is no calendar day, or none the service takes
    TooLarge,  // past a bound: a body, an answer, a file, a name (EFBIG, ENAMETOOLONG)
    Denied,    // not allowed: no session, a refused login or token (EACCES, EPERM)
    Escapes,   // a path that leads out of the folder it must stay beneath
    // Not now: another program or service gave no usable answer (in time), or another
    // request holds what was asked for; a later try may succeed.
    Unavailable,
    Misconfigured,  // a setting that cannot work as it is: the operator must change it
};

struct Error {
    Code code = Code::Unknown;
    std::string message;
};

// An Error of each code made by name; a failed system call's comes from syserr::Failure,
// with the code of its errno.
inline Error UnknownError(std::string message) { return Error{Code::Unknown, std::move(message)}; }
inline Error NotFoundError(std::string message) { return Error{Code::NotFound, std::move(message)}; }
inline Error InvalidError(std::string message) { return Error{Code::Invalid, std::move(message)}; }
inline Error BadDateError(std::string message) { return Error{Code::BadDate, std::move(message)}; }
inline Error TooLargeError(std::string message) { return Error{Code::TooLarge, std::move(message)}; }
inline Error DeniedError(std::string message) { return Error{Code::Denied, std::move(message)}; }
inline Error UnavailableError(std::string message) { return Error{Code::Unavailable, std::move(message)}; }
inline Error MisconfiguredError(std::string message) { return Error{Code::Misconfigured, std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error err) : v_(std::in_place_index<1>, std::move(err)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error err) : err_(std::move(err)), ok_(false) {}

    bool ok() const { return ok_; }
    explicit operator bool() const { return ok_; }
    const Error& error() const { return err_; }

private:
    Error err_;
    bool ok_ = true;
};

}  // namespace vandrel

// Errors print as their message.
template <>
struct fmt::formatter<vandrel::Error> : fmt::formatter<std::string_view> {
    auto format(const vandrel::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message, ctx);
    }
};
