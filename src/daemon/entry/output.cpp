/*
 * Writes results whole to a descriptor and fills closed standard descriptors at startup, which
 * must happen before other files are opened.
 */
#include "daemon/entry/output.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qv::daemon {

Status Output::write(std::string_view text) const {
    while (!text.empty()) {
        ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_os(errno, "writing to standard output");
        }
        // A write may take only part of the text; the loop goes on with the rest.
        text.remove_prefix(std::size_t(n));
    }
    return {};
}

bool standard_descriptors_guard() {
    bool stdout_open = true;
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) stdout_open = false;
        int null = ::open("/dev/null", O_RDWR);
        // open returns the lowest free number, normally `fd` itself, leaving nothing to duplicate.
        if (null >= 0 && null != fd) {
            ::dup2(null, fd);
            ::close(null);
        }
    }
    return stdout_open;
}

}  // namespace qv::daemon
