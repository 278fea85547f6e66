/*
 * Reads the socket's credential record and keeps only its uid; a failed call or a record of
 * another size becomes an error.
 */
#include "base/peer_uid.hpp"

#include <sys/socket.h>

#include <cerrno>

namespace qv {

Result<uid_t> peer_uid(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return fail_os(errno, "reading peer credentials");
    if (len != sizeof cred) return fail("reading peer credentials: a record of {} bytes", len);
    return cred.uid;
}

}  // namespace qv
