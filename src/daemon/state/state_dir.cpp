#include "daemon/state/state_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace qv::daemon {
namespace {

// The 32-byte seed in `key_path`; os_error() ENOENT when there is no key yet.
Result<crypto::SecretKey> read_key(const std::filesystem::path& key_path) {
    auto bytes = read_file(key_path, 32);
    auto wrong_length = [&] { return fail("{} must contain exactly 32 bytes", path_text(key_path)); };
    if (!bytes) {
        if (bytes.error().os_error() == EFBIG) return wrong_length();
        return std::unexpected(std::move(bytes).error());
    }
    if (bytes->size() != 32) {
        explicit_bzero(bytes->data(), bytes->size());
        return wrong_length();
    }
    crypto::Seed seed{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(bytes->data()), 32, seed.begin());
    explicit_bzero(bytes->data(), bytes->size());
    auto key = crypto::SecretKey::from_seed(seed);
    explicit_bzero(seed.data(), seed.size());
    return key;
}

// Publishes the seed as `key_path` through its "node.tmp" sibling without ever replacing a key
// that is there: a key once printed or used stays the identity. A concurrent creator that
// published first makes this fail with os_error() EEXIST.
Status store_key(const std::filesystem::path& key_path, const crypto::Seed& seed) {
    std::filesystem::path tmp = key_path;
    tmp.replace_extension("tmp");
    const std::string context = fmt::format("writing {}", path_text(key_path));
    if (key_path.has_parent_path())
        QV_TRY_VOID(with_context(make_private_dirs(key_path.parent_path()), context));
    return write_file_new(key_path, seed, 0600, tmp);
}

}  // namespace

StateLock& StateLock::operator=(StateLock&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}
StateLock::~StateLock() { close(); }
void StateLock::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Status make_private_dirs(const std::filesystem::path& dir) { return make_dirs(dir, 0700); }

Result<StateLock> state_dir_lock(const StateDir& state_dir) {
    if (auto s = make_private_dirs(state_dir.root()); !s)
        return std::unexpected(
            std::move(s).error().context(fmt::format("making {}", path_text(state_dir.root()))));
    const std::filesystem::path lock_path = state_dir.lock();
    const std::string shown = path_text(lock_path);
    // Root opens this file: a link planted at its name must not make it create or open a file
    // elsewhere, nor a FIFO hold the start for ever (it fails with ENXIO without a reader).
    auto not_regular = [&] { return fail("{} is there and is not a regular file: move it away", shown); };
    int fd =
        ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP || err == ENXIO || err == EISDIR) return not_regular();
        return fail_os(err, fmt::format("opening {}", shown));
    }
    StateLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail_os(errno, fmt::format("opening {}", shown));
    if (!S_ISREG(st.st_mode)) return not_regular();
    // Whoever can open the lock can hold it and keep every daemon from starting: only its owner.
    // open() took the umask's bits away, and a lock of an older start may be wider.
    if ((st.st_mode & 07777) != 0600 && st.st_uid == ::geteuid() && ::fchmod(fd, 0600) != 0)
        return fail_os(errno, fmt::format("setting the mode of {}", shown));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK)
            return fail("another quorvanetd runs with this node's state ({}): stop it first",
                        path_text(state_dir.root()));
        return fail_os(err, fmt::format("locking {}", path_text(lock_path)));
    }
    return lock;
}

Result<crypto::SecretKey> identity_load_or_create(const std::filesystem::path& key_path) {
    if (auto key = read_key(key_path); key || key.error().os_error() != ENOENT) return key;
    auto key = crypto::SecretKey::generate();
    crypto::Seed seed = key.seed();
    Status stored = store_key(key_path, seed);
    explicit_bzero(seed.data(), seed.size());
    if (!stored) {
        // Another process published its key first: that one is the identity, for both.
        if (stored.error().os_error() == EEXIST) return read_key(key_path);
        return std::unexpected(std::move(stored).error());
    }
    log::info("quorvanetd::identity", "generated new node identity",
              {log::field("path", path_text(key_path))});
    return key;
}

std::vector<std::string> host_interface_names(const std::optional<std::string>& except,
                                              const std::filesystem::path& sys_class_net) {
    std::vector<std::string> out;
    DIR* d = ::opendir(sys_class_net.c_str());
    if (!d) return out;
    while (dirent* e = ::readdir(d)) {
        std::string_view name = e->d_name;
        if (name.size() < 9 || name.substr(0, 9) != "quorvanet") continue;
        if (except && name == *except) continue;
        out.emplace_back(name);
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qv::daemon
