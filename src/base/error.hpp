#pragma once
// Errors are values. An Error holds the message of what went wrong and the contexts added on the
// way up ("reading {}", "binding {}"), plus the OS error number when one caused it. Each program
// reports an error once, at the top, in its own display form.

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace qv {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, int os_error = 0) : chain_{std::move(message)}, os_error_(os_error) {}

    // An error for a failed system call: the message is followed by the OS's text for `errno_value`,
    // as in "No such file or directory (os error 2)".
    static Error from_os(int errno_value);
    static Error from_os(int errno_value, std::string message);

    // Adds an outer context; the newest context is shown first.
    Error& context(std::string text) & {
        chain_.insert(chain_.begin(), std::move(text));
        return *this;
    }
    Error&& context(std::string text) && { return std::move(context(std::move(text))); }

    // The innermost message, without contexts.
    const std::string& root() const { return chain_.back(); }
    // Outermost first, innermost last.
    const std::vector<std::string>& chain() const { return chain_; }
    int os_error() const { return os_error_; }

    // "outer: inner: root", the form the local API and the command-line program show.
    std::string joined() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_{std::string()};
    int os_error_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> f, Args&&... args) {
    return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

// What a part of the system this build does not have yet answers: "{what} is not in this build yet".
inline Error not_built(std::string_view what) {
    return Error(fmt::format("{} is not in this build yet", what));
}

inline std::unexpected<Error> fail_os(int errno_value, std::string message) {
    return std::unexpected(Error::from_os(errno_value, std::move(message)));
}

// Adds a context to the error of a failed result and passes a good one through:
//   QV_TRY(auto text, with_context(read_file(p), fmt::format("reading {}", p)));
template <class T>
std::expected<T, Error> with_context(std::expected<T, Error>&& r, std::string text) {
    if (!r) r.error().context(std::move(text));
    return std::move(r);
}

}  // namespace qv

template <>
struct fmt::formatter<qv::Error> : fmt::formatter<std::string_view> {
    auto format(const qv::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.joined(), ctx);
    }
};

// Early return for Result values, as in `QV_TRY(auto x, f());` or `QV_TRY_VOID(g());`.
#define QV_CAT_(a, b) a##b
#define QV_CAT(a, b) QV_CAT_(a, b)
#define QV_TRY_IMPL_(tmp, decl, expr)                         \
    auto tmp = (expr);                                        \
    if (!tmp) return std::unexpected(std::move(tmp).error()); \
    decl = std::move(*tmp)
#define QV_TRY(decl, expr) QV_TRY_IMPL_(QV_CAT(qv_try_, __LINE__), decl, expr)
#define QV_TRY_VOID(expr)                                                                              \
    do {                                                                                               \
        if (auto qv_try_v_ = (expr); !qv_try_v_) return std::unexpected(std::move(qv_try_v_).error()); \
    } while (0)
