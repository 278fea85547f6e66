#pragma once
// The owner store: one folder per network the user owns, named after the network, holding
//   owner.key   the owner's Ed25519 secret key, 32 raw bytes, written once (0600)
//   owner.lock  empty; an exclusive flock on it keeps commands on one network apart (0600)
//   chain       the owner's copy of the chain as chain text, replaced whole on every save (0600)
// Folders it makes are 0700. A network exists exactly when its owner.key is there.
//
// A network's name becomes a folder name, so it must be a DNS label: "..", "/" and the like
// never leave the networks folder. The owner key is published with link(), so it is never
// replaced, not even by a second create racing this one; create holds the network's lock while
// it writes, and the second create then finds the network made.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/ip.hpp"
#include "control/network_chain.hpp"
#include "control/variant_error.hpp"
#include "crypto/ed25519.hpp"

namespace qv::cli {

// The most a chain file may hold: far more than a network at its limits signs in years, and a
// bound on what a planted file can make this program read.
inline constexpr std::size_t owner_chain_file_limit = std::size_t(256) << 20;

struct OwnerStoreRefusals {
    struct NoNetwork {
        std::string name;
        std::filesystem::path dir;  // the network's own folder
        bool operator==(const NoNetwork&) const = default;
    };
    struct Exists {
        std::string name;
        std::filesystem::path dir;
        bool operator==(const Exists&) const = default;
    };
    struct Io {
        std::string what;  // "reading the chain", "saving the chain", "locking {}", ...
        Error error;       // the system's error; its innermost text is shown
        bool operator==(const Io&) const = default;
    };
    struct BadKey {
        std::filesystem::path path;
        bool operator==(const BadKey&) const = default;
    };
    struct OtherOwner {
        bool operator==(const OtherOwner&) const = default;
    };
    struct Chain {
        control::ChainLoadError error;
        bool operator==(const Chain&) const = default;
    };
    struct NoSuchNode {
        std::string name;
        bool operator==(const NoSuchNode&) const = default;
    };
    struct Definition {
        control::DefinitionError error;
        bool operator==(const Definition&) const = default;
    };
    struct Forked {
        std::uint64_t shared = 0;
        bool operator==(const Forked&) const = default;
    };
    // A name that would not stay one folder inside the networks folder.
    struct BadName {
        std::string name;
        bool operator==(const BadName&) const = default;
    };

    using Alternatives = std::variant<NoNetwork, Exists, Io, BadKey, OtherOwner, Chain, NoSuchNode,
                                      Definition, Forked, BadName>;
    bool operator==(const OwnerStoreRefusals&) const = default;
};

class OwnerStoreError : public OwnerStoreRefusals,
                        public control::VariantError<OwnerStoreError, OwnerStoreRefusals::Alternatives> {
public:
    using VariantError::VariantError;
    std::string to_string() const;
    friend bool operator==(const OwnerStoreError&, const OwnerStoreError&) = default;
};

template <class T>
using OwnerResult = std::expected<T, OwnerStoreError>;

// What adopting the daemon's chain did.
struct ChainAdoption {
    struct Kept {
        bool operator==(const Kept&) const = default;
    };
    struct BroughtUp {
        std::uint64_t from = 0, to = 0;
        bool operator==(const BroughtUp&) const = default;
    };
    struct ForcedFork {
        std::uint64_t shared = 0;
        bool operator==(const ForcedFork&) const = default;
    };
    std::variant<Kept, BroughtUp, ForcedFork> v;
    bool operator==(const ChainAdoption&) const = default;
};

// Holds the network's lock file open and locked; closing it ends the lock.
class OwnerLock {
public:
    explicit OwnerLock(int fd) : fd_(fd) {}
    OwnerLock(OwnerLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    OwnerLock& operator=(OwnerLock&& o) noexcept;
    OwnerLock(const OwnerLock&) = delete;
    OwnerLock& operator=(const OwnerLock&) = delete;
    ~OwnerLock();

private:
    int fd_;
};

// An opened network: its folder, the owner's copy of the chain, the owner key and the held lock.
// The lock lasts as long as the store.
class OwnerStore {
public:
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path chain_path() const { return dir_ / "chain"; }
    const control::Chain& chain() const { return chain_; }
    const control::Definition& definition() const { return chain_.state(); }
    const control::NetworkId& network() const { return chain_.network(); }
    std::uint64_t height() const { return chain_.state().height; }
    const crypto::SecretKey& key() const { return key_; }

private:
    OwnerStore(std::filesystem::path dir, control::Chain chain, crypto::SecretKey key, OwnerLock lock)
        : dir_(std::move(dir)), chain_(std::move(chain)), key_(std::move(key)), lock_(std::move(lock)) {}

    friend OwnerResult<OwnerStore> owner_store_open_locked(std::filesystem::path dir, OwnerLock lock);
    friend void owner_store_replace_chain(OwnerStore& store, control::Chain chain);

    std::filesystem::path dir_;
    control::Chain chain_;
    crypto::SecretKey key_;
    OwnerLock lock_;
};

// XDG_CONFIG_HOME/quorvanet/networks, else HOME/.config/quorvanet/networks, else
// ./quorvanet/networks.
std::filesystem::path owner_networks_dir_default();
// The networks folder a command works in: `--dir`, else QUORVANET_NETWORKS_DIR, else the default.
std::filesystem::path owner_networks_dir(const std::optional<std::filesystem::path>& dir_option);

// A network's name must be a DNS label, so that it names one folder inside the networks folder.
OwnerResult<void> owner_network_name_check(std::string_view name);

// Opens the network and takes its lock, waiting while another command holds it.
OwnerResult<OwnerStore> owner_store_open(const std::filesystem::path& networks_dir, std::string_view name);

// Creates the network with a fresh owner key and its genesis block (one SetPool when a pool is
// given, its host bits cleared) and returns it opened.
OwnerResult<OwnerStore> owner_store_create(const std::filesystem::path& networks_dir, std::string_view name,
                                           std::optional<IpPrefix> pool);

// Signs one block carrying `txs` on top of the head and saves the chain; returns the new height.
// On any failure the store and its chain file are as they were.
OwnerResult<std::uint64_t> owner_store_commit(OwnerStore& store, std::vector<control::Transaction> txs);

// Writes the in-memory chain to the chain file.
OwnerResult<void> owner_store_save_chain(const OwnerStore& store);

// Takes the daemon's chain of the same network when it continues this copy; keeps this copy
// when it is ahead or equal; otherwise the chains part: Forked, or ForcedFork with `force`.
OwnerResult<ChainAdoption> owner_store_adopt_chain(OwnerStore& store, control::Chain other, bool force);

// The wall clock as milliseconds since the Unix epoch, 0 before it.
std::uint64_t owner_clock_ms();

}  // namespace qv::cli
