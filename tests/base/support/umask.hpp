#pragma once
// What the tests of files that a program creates share: the process's umask set for a while, and
// the permission bits of a path (not following a link).

#include <sys/stat.h>

#include <filesystem>

namespace qv::base::testing {

// The process's umask for as long as this lives; the one before comes back at its end.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : before_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(before_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t before_;
};

// The permission bits at `path` itself; ~0 when nothing is there.
inline mode_t mode_at(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return ~mode_t(0);
    return st.st_mode & 07777;
}

}  // namespace qv::base::testing
