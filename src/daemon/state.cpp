/*
 * Keeps a node's secret key and the lock on its state directory, and lists the host interfaces
 * that carry the program's prefix. The lock creates the directory first, then hands out an object
 * that owns the open file. Loading the identity tries the key file and makes a new key only when
 * that file is absent; storing it goes through the same directory helper as the lock. Failures
 * travel back as results, with the operating system's error number where callers must tell the
 * cases apart.
 */
#include "daemon/state.hpp"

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
    // The limit makes a longer file fail in the read itself, with EFBIG, while a shorter one reads
    // well and fails the size test: 33 bytes and 31 bytes end in the same message.
    auto bytes = read_file(key_path, 32);
    auto wrong_length = [&] { return fail("{} must contain exactly 32 bytes", path_text(key_path)); };
    if (!bytes) {
        if (bytes.error().os_error() == EFBIG) return wrong_length();
        // Passed on as it is, because identity_load_or_create() looks for ENOENT in it.
        return std::unexpected(std::move(bytes).error());
    }
    if (bytes->size() != 32) {
        // Even a file of the wrong length may hold part of a seed. Unlike memset, explicit_bzero
        // is not optimised away before the buffer is freed.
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
    // Without this test a self-move would close the descriptor and lose the lock.
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}
StateLock::~StateLock() { close(); }
void StateLock::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close() do nothing, so the destructor after an explicit close cannot close a
    // descriptor number that was reused meanwhile.
    fd_ = -1;
}

// Works from the deepest directory upwards: with only /a there, /a/b/c recurses to /a, then makes
// /a/b and last /a/b/c.
Status make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(Error::from_os(ENOTDIR));
    }
    // The root is its own parent, so the comparison ends the recursion there.
    if (dir.has_parent_path() && dir.parent_path() != dir) QV_TRY_VOID(make_private_dirs(dir.parent_path()));
    // EEXIST is success: another process may have made the directory since the stat above.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::from_os(errno));
    return {};
}

Result<StateLock> state_dir_lock(const StateDir& state_dir) {
    if (auto s = make_private_dirs(state_dir.root()); !s)
        return std::unexpected(
            std::move(s).error().context(fmt::format("making {}", path_text(state_dir.root()))));
    const std::filesystem::path lock_path = state_dir.lock();
    // Without blocking: a FIFO planted as the lock file must not hold the start for ever.
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
    if (fd < 0) return fail_os(errno, fmt::format("opening {}", path_text(lock_path)));
    // Owns the descriptor from here on, so each error return below closes it.
    StateLock lock(fd);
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
    // Only a missing file leads to a new key. A damaged or unreadable one is an error, since a
    // fresh key would silently change the node's identity.
    if (auto key = read_key(key_path); key || key.error().os_error() != ENOENT) return key;
    auto key = crypto::SecretKey::generate();
    crypto::Seed seed = key.seed();
    Status stored = store_key(key_path, seed);
    // Wiped before the result is looked at, so success and failure both clear it.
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
        // The prefix has 9 letters: "quorvanet" and "quorvanet0" pass, "quorvan" does not.
        if (name.size() < 9 || name.substr(0, 9) != "quorvanet") continue;
        if (except && name == *except) continue;
        out.emplace_back(name);
    }
    ::closedir(d);
    // readdir gives no fixed order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace qv::daemon
