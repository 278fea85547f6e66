/*
 * Carries one request and its reply between the command line and the daemon over a stream socket.
 * exchange_line checks the path, connects, sets the time limits, sends the request and reads up to
 * the first line feed. The helpers borrow its descriptor and share no other state. A step that
 * fails ends the exchange with an IoFailure, and no step is tried again except a send or receive
 * that a signal interrupted.
 */
#include "cli/client.hpp"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/error.hpp"
#include "base/file.hpp"

namespace qv::cli {

namespace {

// Takes the error number as an argument, so that errno is read at the failing call, before another
// call can change it.
IoFailure os_failure(int e) { return IoFailure{IoKind::os, Error::from_os(e).root()}; }

std::expected<void, IoFailure> set_limits(int fd, Limit limit) {
    // The kernel reads a zero timeout as "wait forever", the opposite of a zero limit, so zero is
    // refused here.
    if (limit.seconds == 0 && limit.nanos == 0)
        return std::unexpected(IoFailure{IoKind::invalid_input, "cannot set a 0 duration timeout"});
    timeval tv{};
    // Capped before the cast: a larger count would not fit time_t and could turn negative.
    tv.tv_sec = static_cast<time_t>(
        std::min<std::uint64_t>(limit.seconds,
                                static_cast<std::uint64_t>(std::numeric_limits<time_t>::max())));
    // Rounds down to microseconds: 1500 ns gives 1, and 500 ns gives 0, which would switch the
    // limit off if the next line did not raise it.
    tv.tv_usec = static_cast<suseconds_t>(limit.nanos / 1000);
    if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;  // below a microsecond, but not zero
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO})
        if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0)
            return std::unexpected(os_failure(errno));
    return {};
}

// A stream socket may accept only part of the data, so each pass drops what was sent and sends the
// rest.
std::expected<void, IoFailure> send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        // Without MSG_NOSIGNAL, writing to a connection the daemon has closed would raise SIGPIPE
        // and end the process; with it the call fails with EPIPE.
        const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_failure(errno));
        }
        if (n == 0) return std::unexpected(IoFailure{IoKind::write_zero, "failed to write whole buffer"});
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

// The bytes up to the first line feed; nothing at all when the stream ended before any byte.
std::expected<std::optional<std::string>, IoFailure> read_line(int fd) {
    std::string line;
    // Tells a stream that closed at once from a reply whose line is empty: "\n" alone returns an
    // empty string, no bytes at all return none.
    bool any = false;
    char buffer[kReadStep];
    std::size_t budget = kReplyBudget;
    while (budget > 0) {
        // Asking for no more than the budget left keeps the subtraction below from wrapping round.
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, budget), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ETIMEDOUT)
                return std::unexpected(IoFailure{IoKind::timed_out, "the daemon did not answer in time"});
            return std::unexpected(os_failure(errno));
        }
        if (n == 0) break;
        any = true;
        budget -= static_cast<std::size_t>(n);
        const std::string_view got(buffer, static_cast<std::size_t>(n));
        if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
            line.append(got.substr(0, lf));
            return line;
        }
        line.append(got);
    }
    if (!any) return std::nullopt;
    // Reached at the end of the stream or of the budget: "ab" without a line feed is still
    // returned as "ab".
    return line;
}

}  // namespace

std::expected<std::string, IoFailure> exchange_line(const std::filesystem::path& socket,
                                                    std::string_view line, Limit limit) {
    const std::string& path = socket.native();
    if (path.find('\0') != std::string::npos)
        return std::unexpected(
            IoFailure{IoKind::invalid_input, "paths must not contain interior null bytes"});
    // sun_path holds 108 bytes on Linux, so 107 leaves room for the ending null, which the zeroed
    // address supplies.
    if (path.size() > kLongestSocketPath)
        return std::unexpected(IoFailure{IoKind::invalid_input, "path must be shorter than SUN_LEN"});

    const OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(os_failure(errno));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    const auto len =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (path.empty() ? 0 : path.size() + 1));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0)
        return std::unexpected(os_failure(errno));

    // Set before the first send, so that both the request and the wait for the reply are bounded.
    if (auto r = set_limits(fd.get(), limit); !r) return std::unexpected(r.error());
    if (auto r = send_all(fd.get(), line); !r) return std::unexpected(r.error());
    auto reply = read_line(fd.get());
    if (!reply) return std::unexpected(reply.error());
    if (!*reply)
        return std::unexpected(
            IoFailure{IoKind::unexpected_eof, "the daemon closed the connection without answering"});
    return std::move(**reply);
}

}  // namespace qv::cli
