#pragma once
// Who is at the other end of a connected Unix socket.

#include <sys/types.h>

#include "base/error.hpp"

namespace qv {

// The peer's uid as the kernel recorded it at connect time (SO_PEERCRED).
Result<uid_t> peer_uid(int fd);

}  // namespace qv
