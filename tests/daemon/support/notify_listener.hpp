#pragma once
// A datagram socket bound at a path or an abstract name ("@name"), reading what the daemon's
// service notifications send.

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "daemon/run/notify.hpp"

namespace qv::daemon::testing {

class NotifyListener {
public:
    // `patience`: how long receive() waits for a message.
    NotifyListener(const std::string& where, std::chrono::seconds patience) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        auto a = notify_address(where);
        if (fd_ < 0 || !a || ::bind(fd_, reinterpret_cast<const sockaddr*>(&a->addr), a->len) != 0)
            throw std::runtime_error("binding the notify listener at " + where);
        timeval tv{static_cast<time_t>(patience.count()), 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~NotifyListener() { ::close(fd_); }
    NotifyListener(const NotifyListener&) = delete;
    NotifyListener& operator=(const NotifyListener&) = delete;

    // The next message, "<nothing>" when none came in time.
    std::string receive() { return take(0, "<nothing>"); }
    // What is queued now, without waiting; "" when nothing is.
    std::string pending() { return take(MSG_DONTWAIT, ""); }

private:
    std::string take(int flags, const char* none) {
        char buf[256];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, flags);
        return n < 0 ? std::string(none) : std::string(buf, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
};

}  // namespace qv::daemon::testing
