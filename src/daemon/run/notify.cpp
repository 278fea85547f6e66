/*
 * Turns the NOTIFY_SOCKET text into a socket address and sends one datagram to it. The sender
 * reads the variable, has the address and its exact length built, then opens, uses and closes a
 * socket within the same call, so nothing is kept between notifications.
 */
#include "daemon/run/notify.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.hpp"

namespace qv::daemon {
namespace {

constexpr std::string_view kTarget = "quorvanetd::notify";
// The path field holds 108 bytes: a path needs its terminating zero, an abstract name does not
// but follows the leading zero byte.
constexpr std::size_t kMaxName = sizeof(sockaddr_un::sun_path) - 1;

const char* system_getenv(const char* name) { return std::getenv(name); }

}  // namespace

Result<NotifyAddress> notify_address(std::string_view value) {
    NotifyAddress a;
    a.addr.sun_family = AF_UNIX;
    const std::size_t base = offsetof(sockaddr_un, sun_path);
    if (value.starts_with('@')) {
        const std::string_view name = value.substr(1);
        if (name.size() > kMaxName)
            return fail("the abstract socket name in NOTIFY_SOCKET is {} bytes, over {}", name.size(),
                        kMaxName);
        a.addr.sun_path[0] = '\0';
        std::memcpy(a.addr.sun_path + 1, name.data(), name.size());
        // The kernel compares abstract names over the whole given length, so trailing zeros must
        // not be counted: on Linux "@abc" gives 2 + 1 + 3 = 6.
        a.len = static_cast<socklen_t>(base + 1 + name.size());
        return a;
    }
    // Checked only for paths, which a zero byte would cut short; in an abstract name it is an
    // ordinary byte.
    if (value.find('\0') != std::string_view::npos)
        return fail("the path in NOTIFY_SOCKET holds a zero byte");
    if (value.size() > kMaxName)
        return fail("the path in NOTIFY_SOCKET is {} bytes, over {}", value.size(), kMaxName);
    // The terminating zero is already there: `addr` starts zeroed and at most 107 of its 108 bytes
    // are written.
    std::memcpy(a.addr.sun_path, value.data(), value.size());
    a.len = static_cast<socklen_t>(value.empty() ? sizeof(sa_family_t) : base + value.size() + 1);
    return a;
}

void service_notify(std::string_view state, const char* (*getenv)(const char*)) {
    const char* value = (getenv ? getenv : system_getenv)("NOTIFY_SOCKET");
    if (value == nullptr) return;
    auto failed = [](const std::string& why) {
        log::debug(kTarget, "sd_notify failed", {log::field("err", why)});
    };
    auto addr = notify_address(value);
    if (!addr) return failed(addr.error().joined());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failed(Error::from_os(errno, "opening a datagram socket").joined());
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&addr->addr), addr->len);
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    // A datagram goes whole or not at all, so there is no short send to handle.
    if (sent < 0) return failed(Error::from_os(err, "sending to NOTIFY_SOCKET").joined());
}

}  // namespace qv::daemon
