#pragma once
// The state directory: its lock (one process at a time works on it) and the node's identity,
// the Ed25519 secret key in `node.key` whose public half is the node id.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"

namespace qv::daemon {

inline constexpr std::string_view kDefaultStateDir = "/var/lib/quorvanet";

// The files of the state directory, by their role.
class StateDir {
public:
    StateDir(std::filesystem::path root) : root_(std::move(root)) {}  // NOLINT: a path names one

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path lock() const { return root_ / "quorvanetd.lock"; }
    // The identity; its temporary while it is written is the same name with ".tmp".
    std::filesystem::path node_key() const { return root_ / "node.key"; }
    // The stored chain: its presence makes this node a member of that chain's network.
    std::filesystem::path chain() const { return root_ / "chain"; }
    // Chains put aside, one per network, named by the network id and ".chain".
    std::filesystem::path left() const { return root_ / "left"; }
    std::filesystem::path kept_chain(std::string_view network) const {
        return left() / (std::string(network) + ".chain");
    }
    // The registrar's ticket of the customer role.
    std::filesystem::path access_ticket() const { return root_ / "access.ticket"; }
    // The sets fetched from other routers, one file each.
    std::filesystem::path sets() const { return root_ / "sets"; }

private:
    std::filesystem::path root_;
};

// The open lock file; the lock lasts as long as this object.
class StateLock {
public:
    StateLock() = default;
    explicit StateLock(int fd) : fd_(fd) {}
    StateLock(StateLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    StateLock& operator=(StateLock&& o) noexcept;
    ~StateLock();
    void close();

private:
    int fd_ = -1;
};

// Creates the directory (new ones 0700), opens `quorvanetd.lock` (a regular file of mode 0600,
// never through a link) and takes flock(LOCK_EX|LOCK_NB).
// Held elsewhere: "another quorvanetd runs with this node's state ({}): stop it first".
Result<StateLock> state_dir_lock(const StateDir& state_dir);

// Reads the 32-byte seed at `key_path`, or makes a new key and stores it through `node.tmp`.
Result<crypto::SecretKey> identity_load_or_create(const std::filesystem::path& key_path);

// mkdir -p with mode 0700 for the directories it creates, whatever the umask; existing ones keep
// their mode.
Status make_private_dirs(const std::filesystem::path& dir);

// The host's interfaces whose names begin with "quorvanet", sorted, without `except`.
std::vector<std::string> host_interface_names(const std::optional<std::string>& except,
                                              const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace qv::daemon
