#include "base/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv {
namespace {

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now so that a failing close (deferred write errors) is reported.
    int close() {
        int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

Status write_all(int fd, ByteView data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_os(errno));
        }
        data = data.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

Status write_replace(const std::filesystem::path& path, ByteView contents, mode_t mode,
                     const std::filesystem::path& tmp) {
    // A temporary left by a crash is removed first; unlink removes a link itself, never its target.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::from_os(errno));
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(Error::from_os(errno));
    auto cleanup_on_error = [&](Status s) {
        if (!s) ::unlink(tmp.c_str());
        return s;
    };
    // The umask may have cleared bits of `mode`; the file gets exactly the mode asked for.
    if (::fchmod(fd.get(), mode) != 0) return cleanup_on_error(std::unexpected(Error::from_os(errno)));
    if (auto s = write_all(fd.get(), contents); !s) return cleanup_on_error(s);
    if (::fsync(fd.get()) != 0) return cleanup_on_error(std::unexpected(Error::from_os(errno)));
    if (fd.close() != 0) return cleanup_on_error(std::unexpected(Error::from_os(errno)));
    if (::rename(tmp.c_str(), path.c_str()) != 0) return cleanup_on_error(std::unexpected(Error::from_os(errno)));
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    Fd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return std::unexpected(Error::from_os(errno));
    if (::fsync(dfd.get()) != 0) return std::unexpected(Error::from_os(errno));
    return {};
}

}  // namespace

Result<std::string> read_file(const std::filesystem::path& path) {
    auto fail_here = [&](int e) {
        return std::unexpected(Error::from_os(e, fmt::format("reading {}", path.string())));
    };
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail_here(errno);
    std::string out;
    struct stat st {};
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_here(errno);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

Status write_file_atomic(const std::filesystem::path& path, ByteView contents, mode_t mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return write_file_atomic(path, contents, mode, tmp);
}

Status write_file_atomic(const std::filesystem::path& path, ByteView contents, mode_t mode,
                         const std::filesystem::path& temporary) {
    return with_context(write_replace(path, contents, mode, temporary), fmt::format("writing {}", path.string()));
}

}  // namespace qv
