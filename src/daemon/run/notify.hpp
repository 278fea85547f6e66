#pragma once
// Service-manager notifications: one state text as one datagram to the AF_UNIX socket that
// NOTIFY_SOCKET names (a path, or "@name" in the abstract namespace). Best-effort: a failure is
// logged at DEBUG and never reaches the caller.

#include <sys/socket.h>
#include <sys/un.h>

#include <string_view>

#include "base/error.hpp"

namespace qv::daemon {

struct NotifyAddress {
    sockaddr_un addr{};
    socklen_t len = 0;
};

// The address that a NOTIFY_SOCKET value names; an empty value gives the bare family, which the
// kernel refuses at the send.
Result<NotifyAddress> notify_address(std::string_view value);

// Sends `state` ("READY=1", "STOPPING=1") as it is, without a line feed. NOTIFY_SOCKET is read
// at each call; unset, nothing is done. `getenv` lets a test give its own environment.
void service_notify(std::string_view state, const char* (*getenv)(const char*) = nullptr);

}  // namespace qv::daemon
