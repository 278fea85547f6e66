#pragma once
// Files: whole reads and atomic replacement, and an owned descriptor. Errors carry "reading {}" /
// "writing {}".

#include <filesystem>
#include <string>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qv {

// An open file descriptor that closes when it goes (a negative one is none).
class OwnedFd {
public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Hands the descriptor over: it is no longer closed here.
    int release() { return std::exchange(fd_, -1); }
    // Closes now, so that a failing close (deferred write errors) is reported: close()'s result.
    int close() { return ::close(std::exchange(fd_, -1)); }

private:
    int fd_;
};

// What a whole read takes besides a regular file: a character device, for a path such as
// /dev/null that its owner gave to mean "empty". A device is read with the same limit, so one
// that never ends (/dev/zero) fails as too large instead of filling memory.
enum class FileKinds { regular, regular_or_device };

// The whole of a regular file of at most `limit` bytes. It is opened without blocking, so a FIFO
// or a device is refused ("not a regular file") instead of waiting or reading for ever; a
// directory fails with EISDIR; a larger file fails with os_error() EFBIG before anything is read.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit,
                              FileKinds kinds = FileKinds::regular);

// mkdir -p where every directory it creates gets exactly `mode`, whatever the process's umask
// (a umask of 000 must not leave a folder others can write to). Existing directories are left as
// they are; something else in the way fails with os_error() ENOTDIR. No context is added.
Status make_dirs(const std::filesystem::path& dir, mode_t mode);

// Replaces `path` atomically: writes a fresh temporary sibling (created exclusively, never
// following a link, with `mode`), fsyncs it, renames it over `path` and fsyncs the folder.
// A crash leaves either the old or the new file, never a mix. The temporary is `path` + ".tmp"
// (a stale one is removed first), so writers of one path must take turns.
Status write_file_atomic(const std::filesystem::path& path, ByteView contents, mode_t mode = 0644);
// As above with a temporary of the caller's choosing (a sibling of `path`, e.g. "node.tmp"
// beside "node.key", where that name is part of the state folder's layout).
Status write_file_atomic(const std::filesystem::path& path, ByteView contents, mode_t mode,
                         const std::filesystem::path& temporary);

// Overwrites the regular file at `path` where it stands, for a file that cannot be replaced by a
// rename: one mounted over its name (a container's or `ip netns exec`'s /etc/resolv.conf), where
// the rename fails with EBUSY. Never follows a link nor creates the file; a reader can see it
// half written, which is why the rename is the first choice.
Status write_file_in_place(const std::filesystem::path& path, ByteView contents);

// The two halves of a replacement, for a caller that looks at the new file before it takes the
// old one's place (a configuration checked by the program that reads it). No context is added.
// write_file_fresh writes a new file at `path`: a stale one (or a link) there is removed, the
// file is created exclusively, never through a link, owner-only until it has exactly `mode`, and
// is fsynced; on failure it is removed again. rename_synced renames `from` over `to` and fsyncs
// the folder of `to`, so that the rename survives a crash.
Status write_file_fresh(const std::filesystem::path& path, ByteView contents, mode_t mode);
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to);

// Publishes `contents` as `path` only when no file is there, never replacing one: for files that
// must not change once made, such as a key that was already printed. Writes `temporary` (mode
// `mode`), fsyncs it, then link()s it as `path` and removes it. Writers sharing `temporary` take
// turns through a lock on it, so none writes into another's. When `path` exists, or another
// writer published first, it fails with os_error() EEXIST and leaves the file there as it is.
Status write_file_new(const std::filesystem::path& path, ByteView contents, mode_t mode,
                      const std::filesystem::path& temporary);

}  // namespace qv
