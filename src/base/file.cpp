#include "base/file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include "base/text.hpp"

namespace qv {
namespace {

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

Status fsync_parent(const std::filesystem::path& path) {
    std::filesystem::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    OwnedFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd.get() < 0) return std::unexpected(Error::from_os(errno));
    if (::fsync(dfd.get()) != 0) return std::unexpected(Error::from_os(errno));
    return {};
}

Status write_replace(const std::filesystem::path& path, ByteView contents, mode_t mode,
                     const std::filesystem::path& tmp) {
    QV_TRY_VOID(write_file_fresh(tmp, contents, mode));
    if (auto s = rename_synced(tmp, path); !s) {
        ::unlink(tmp.c_str());
        return s;
    }
    return {};
}

// Opens `tmp` as a regular file of this process's own: created if missing, locked, and still the
// file at that name once the lock is held (a writer before us may have removed it meanwhile).
Result<int> open_own_temporary(const std::filesystem::path& tmp, mode_t mode) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd < 0) {
            // A link or a special file planted at the name is no temporary of ours: remove it.
            if ((errno == ELOOP || errno == ENXIO) && ::unlink(tmp.c_str()) == 0) continue;
            return std::unexpected(Error::from_os(errno));
        }
        OwnedFd own(fd);
        struct stat held {
        }, named{};
        if (::fstat(fd, &held) != 0) return std::unexpected(Error::from_os(errno));
        if (!S_ISREG(held.st_mode)) {
            if (::unlink(tmp.c_str()) != 0) return std::unexpected(Error::from_os(errno));
            continue;
        }
        while (::flock(fd, LOCK_EX) != 0)
            if (errno != EINTR) return std::unexpected(Error::from_os(errno));
        if (::stat(tmp.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) {
            int kept = own.get();
            own.release();
            return kept;
        }
    }
    return std::unexpected(Error::from_os(EAGAIN));
}

}  // namespace

Status write_file_fresh(const std::filesystem::path& path, ByteView contents, mode_t mode) {
    // A file left by a crash is removed first; unlink removes a link itself, never its target.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(Error::from_os(errno));
    // Owner-only until the fchmod: a descriptor another user opened in between would stay good
    // for reading what is written after a chmod to fewer rights.
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return std::unexpected(Error::from_os(errno));
    auto cleanup_on_error = [&](Status s) {
        if (!s) ::unlink(path.c_str());
        return s;
    };
    // The umask may have cleared bits of `mode`; the file gets exactly the mode asked for.
    if (::fchmod(fd.get(), mode) != 0) return cleanup_on_error(std::unexpected(Error::from_os(errno)));
    if (auto s = write_all(fd.get(), contents); !s) return cleanup_on_error(s);
    if (::fsync(fd.get()) != 0) return cleanup_on_error(std::unexpected(Error::from_os(errno)));
    if (fd.close() != 0) return cleanup_on_error(std::unexpected(Error::from_os(errno)));
    return {};
}

Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(Error::from_os(errno));
    return fsync_parent(to);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, FileKinds kinds) {
    const std::string context = fmt::format("reading {}", path_text(path));
    auto fail_here = [&](int e) { return std::unexpected(Error::from_os(e, context)); };
    auto too_large = [&] {
        return std::unexpected(
            Error(fmt::format("larger than {} bytes, the most this file may hold", limit), EFBIG)
                .context(context));
    };
    OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (fd.get() < 0) return fail_here(errno);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail_here(errno);
    if (S_ISDIR(st.st_mode)) return fail_here(EISDIR);
    const bool device = kinds == FileKinds::regular_or_device && S_ISCHR(st.st_mode);
    if (!S_ISREG(st.st_mode) && !device) return std::unexpected(Error("not a regular file").context(context));
    if (st.st_size < 0 || std::uint64_t(st.st_size) > limit) return too_large();
    std::string out;
    // One byte more than the limit tells a file that grew while it was read.
    out.resize(std::size_t(st.st_size) < limit ? std::size_t(st.st_size) + 1 : limit + 1);
    std::size_t got = 0;
    while (true) {
        if (got == out.size()) {
            if (got > limit) return too_large();
            out.resize(std::min(limit + 1, std::max<std::size_t>(got * 2, 4096)));
        }
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail_here(errno);
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    out.resize(got);
    return out;
}

Status make_dirs(const std::filesystem::path& dir, mode_t mode) {
    if (dir.empty()) return {};
    auto is_directory = [&]() -> Status {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) return std::unexpected(Error::from_os(errno));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(Error::from_os(ENOTDIR));
        return {};
    };
    if (auto there = is_directory(); there || there.error().os_error() != ENOENT) return there;
    const std::filesystem::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) QV_TRY_VOID(make_dirs(parent, mode));
    if (::mkdir(dir.c_str(), mode) != 0) {
        if (errno == EEXIST) return is_directory();  // made meanwhile by another
        return std::unexpected(Error::from_os(errno));
    }
    // mkdir took the umask's bits away. Until the fchmod the folder has fewer rights than `mode`,
    // never more; opened without following a link, so the mode goes to the folder just made.
    OwnedFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fchmod(fd.get(), mode) != 0) return std::unexpected(Error::from_os(errno));
    return {};
}

Status write_file_atomic(const std::filesystem::path& path, ByteView contents, mode_t mode) {
    std::filesystem::path tmp = path;
    tmp += ".tmp";
    return write_file_atomic(path, contents, mode, tmp);
}

Status write_file_atomic(const std::filesystem::path& path, ByteView contents, mode_t mode,
                         const std::filesystem::path& temporary) {
    return with_context(write_replace(path, contents, mode, temporary),
                        fmt::format("writing {}", path_text(path)));
}

Status write_file_in_place(const std::filesystem::path& path, ByteView contents) {
    auto write = [&]() -> Status {
        OwnedFd fd(::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) return std::unexpected(Error::from_os(errno));
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_os(errno));
        if (!S_ISREG(st.st_mode)) return fail("not a regular file");
        if (::ftruncate(fd.get(), 0) != 0) return std::unexpected(Error::from_os(errno));
        QV_TRY_VOID(write_all(fd.get(), contents));
        if (::fsync(fd.get()) != 0) return std::unexpected(Error::from_os(errno));
        return {};
    };
    return with_context(write(), fmt::format("writing {}", path_text(path)));
}

Status write_file_new(const std::filesystem::path& path, ByteView contents, mode_t mode,
                      const std::filesystem::path& temporary) {
    const std::string context = fmt::format("writing {}", path_text(path));
    auto failed = [&](int e) { return std::unexpected(Error::from_os(e, context)); };
    QV_TRY(int fd_value, with_context(open_own_temporary(temporary, mode), context));
    OwnedFd fd(fd_value);  // closing it releases the lock, after the temporary is gone
    auto give_up = [&](int e) {
        ::unlink(temporary.c_str());
        return failed(e);
    };
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return give_up(EEXIST);
    if (::ftruncate(fd.get(), 0) != 0) return give_up(errno);
    if (::fchmod(fd.get(), mode) != 0) return give_up(errno);
    if (auto s = write_all(fd.get(), contents); !s) return give_up(s.error().os_error());
    if (::fsync(fd.get()) != 0) return give_up(errno);
    if (::link(temporary.c_str(), path.c_str()) != 0) return give_up(errno);
    ::unlink(temporary.c_str());
    if (auto s = fsync_parent(path); !s) return std::unexpected(std::move(s).error().context(context));
    return {};
}

}  // namespace qv
