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

namespace qv::daemon {
namespace {

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Stores the seed as `key_path` through its "node.tmp" sibling (a stale one, or a link planted
// there, is removed first; the new one is created exclusively without following links).
Status store_key(const std::filesystem::path& key_path, const crypto::Seed& seed) {
    std::filesystem::path tmp = key_path;
    tmp.replace_extension("tmp");
    if (key_path.has_parent_path())
        QV_TRY_VOID(with_context(make_private_dirs(key_path.parent_path()), fmt::format("writing {}", key_path.string())));
    return write_file_atomic(key_path, seed, 0600, tmp);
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

Status make_private_dirs(const std::filesystem::path& dir) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return std::unexpected(Error::from_os(ENOTDIR));
    }
    if (dir.has_parent_path() && dir.parent_path() != dir) QV_TRY_VOID(make_private_dirs(dir.parent_path()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(Error::from_os(errno));
    return {};
}

Result<StateLock> state_dir_lock(const std::filesystem::path& state_dir) {
    if (auto s = make_private_dirs(state_dir); !s)
        return std::unexpected(std::move(s).error().context(fmt::format("making {}", state_dir.string())));
    std::filesystem::path lock_path = state_dir / "quorvanetd.lock";
    int fd = ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return fail_os(errno, fmt::format("opening {}", lock_path.string()));
    StateLock lock(fd);
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        if (err == EWOULDBLOCK)
            return fail("another quorvanetd runs with this node's state ({}): stop it first", state_dir.string());
        return fail_os(err, fmt::format("locking {}", lock_path.string()));
    }
    return lock;
}

Result<crypto::SecretKey> identity_load_or_create(const std::filesystem::path& key_path) {
    {
        Fd f{::open(key_path.c_str(), O_RDONLY | O_CLOEXEC)};
        if (f.fd >= 0 || errno != ENOENT) {
            if (f.fd < 0) return fail_os(errno, fmt::format("reading {}", key_path.string()));
            std::array<std::uint8_t, 33> buf{};
            std::size_t got = 0;
            while (got < buf.size()) {
                ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    int err = errno;
                    explicit_bzero(buf.data(), buf.size());
                    return fail_os(err, fmt::format("reading {}", key_path.string()));
                }
                if (n == 0) break;
                got += std::size_t(n);
            }
            if (got != 32) {
                explicit_bzero(buf.data(), buf.size());
                return fail("{} must contain exactly 32 bytes", key_path.string());
            }
            crypto::Seed seed{};
            std::copy_n(buf.begin(), 32, seed.begin());
            explicit_bzero(buf.data(), buf.size());
            auto key = crypto::SecretKey::from_seed(seed);
            explicit_bzero(seed.data(), seed.size());
            return key;
        }
    }
    auto key = crypto::SecretKey::generate();
    crypto::Seed seed = key.seed();
    Status stored = store_key(key_path, seed);
    explicit_bzero(seed.data(), seed.size());
    if (!stored) return std::unexpected(std::move(stored).error());
    log::info("quorvanetd::identity", "generated new node identity", {log::field("path", key_path.string())});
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
