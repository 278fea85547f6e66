#pragma once
// The state directory: its lock (one process at a time works on it) and the node's identity,
// the Ed25519 secret key in `node.key` whose public half is the node id.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "crypto/ed25519.hpp"

namespace qv::daemon {

inline constexpr std::string_view kDefaultStateDir = "/var/lib/quorvanet";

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

// Creates the directory (new ones 0700), opens `quorvanetd.lock` and takes flock(LOCK_EX|LOCK_NB).
// Held elsewhere: "another quorvanetd runs with this node's state ({}): stop it first".
Result<StateLock> state_dir_lock(const std::filesystem::path& state_dir);

// Reads the 32-byte seed at `key_path`, or makes a new key and stores it through `node.tmp`.
Result<crypto::SecretKey> identity_load_or_create(const std::filesystem::path& key_path);

// mkdir -p with mode 0700 for the directories it creates; existing ones keep their mode.
Status make_private_dirs(const std::filesystem::path& dir);

// The host's interfaces whose names begin with "quorvanet", sorted, without `except`.
std::vector<std::string> host_interface_names(const std::optional<std::string>& except,
                                              const std::filesystem::path& sys_class_net = "/sys/class/net");

}  // namespace qv::daemon
