/*
 * Keeps each owned network in its own folder and gives commands a locked, in-memory view of it.
 * Opening checks the name, then the key file, takes the lock, and only then reads the key and
 * chain and checks that they belong together. Creating builds the first block in memory, writes
 * the key and then the chain under the lock, and ends through the same reading path as an open.
 * Changes are signed on a copy of the chain and saved before the store takes them over. The lock
 * moves into the store, and on a failed open it is released when its holder is destroyed.
 */
#include "cli/owner/store.hpp"

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/overloaded.hpp"
#include "base/text.hpp"
#include "cli/owner/blocks.hpp"
#include "cli/owner/text.hpp"
#include "control/rules.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;
using E = OwnerStoreRefusals;

std::unexpected<OwnerStoreError> io_error(std::string what, Error error) {
    return std::unexpected(OwnerStoreError(E::Io{std::move(what), std::move(error)}));
}

// Overwrites a secret in memory so that no copy of it outlives its use.
void wipe(void* p, std::size_t n) {
    // Writing through a volatile pointer keeps the compiler from dropping stores to memory that is
    // not read again.
    volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
    while (n--) *b++ = 0;
}

bool key_file_present(const fs::path& dir) {
    struct stat st {};
    // Any failure of stat reads as absent, not just a missing file.
    return ::stat((dir / "owner.key").c_str(), &st) == 0;
}

// Opens owner.lock (0600 when this user's, never truncated) and waits for its exclusive lock.
OwnerResult<OwnerLock> lock_network(const fs::path& dir) {
    const std::string what = fmt::format("locking {}", path_text(dir));
    const fs::path path = dir / "owner.lock";
    // Not following a link, and not waiting on a FIFO planted at the name.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) return io_error(what, Error::from_os(errno));
    // From here the lock object owns the descriptor, so each early return below closes it.
    OwnerLock lock(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return io_error(what, Error::from_os(errno));
    // A FIFO that has a reader opens without error even with O_NONBLOCK, so the file type is
    // checked on the open descriptor.
    if (!S_ISREG(st.st_mode)) return io_error(what, Error("not a regular file"));
    // The umask may have taken the owner's own bits away from a lock just made.
    if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
        return io_error(what, Error::from_os(errno));
    // Blocks until the current holder lets go. A signal can interrupt the wait with EINTR, which
    // is no failure, so the call is repeated.
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) return io_error(what, Error::from_os(errno));
    return lock;
}

}  // namespace

OwnerLock& OwnerLock::operator=(OwnerLock&& o) noexcept {
    if (this != &o) {
        // The lock held so far is released before the other one is taken over. The source is left
        // at -1, so its destructor does not close the descriptor now owned here.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

OwnerLock::~OwnerLock() {
    if (fd_ >= 0) ::close(fd_);
}

std::string OwnerStoreError::to_string() const {
    // The visitor needs a case for each alternative; adding a refusal without one here stops the
    // build.
    return std::visit(
        overloaded{
            [](const E::NoNetwork& e) {
                return fmt::format("no network {} in {}", quote_text(e.name), path_text(e.dir));
            },
            [](const E::Exists& e) {
                return fmt::format("network {} exists already in {}", quote_text(e.name), path_text(e.dir));
            },
            [](const E::Io& e) { return fmt::format("{}: {}", e.what, e.error.root()); },
            [](const E::BadKey& e) {
                return fmt::format("{} must contain exactly 32 bytes", path_text(e.path));
            },
            [](const E::OtherOwner&) { return std::string("the chain belongs to another owner key"); },
            [](const E::Chain& e) { return fmt::format("the chain: {}", control::to_string(e.error)); },
            [](const E::NoSuchNode& e) { return fmt::format("no node is named {}", quote_text(e.name)); },
            [](const E::Definition& e) { return e.error.to_string(); },
            [](const E::Forked& e) {
                return fmt::format(
                    "the network's chain and this copy part after height {} (the owner signed on another "
                    "device meanwhile). Sign the changes you want on one of them: `--force` signs on this copy",
                    e.shared);
            },
            [](const E::BadName& e) {
                return fmt::format(
                    "the network's name {} is no DNS label: name it with 1 to 63 lowercase letters, digits "
                    "and inner hyphens",
                    quote_text(e.name));
            },
        },
        variant());
}

fs::path owner_networks_dir_default() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME")) return fs::path(xdg) / "quorvanet" / "networks";
    if (const char* home = std::getenv("HOME")) return fs::path(home) / ".config" / "quorvanet" / "networks";
    return fs::path(".") / "quorvanet" / "networks";
}

fs::path owner_networks_dir(const std::optional<fs::path>& dir_option) {
    if (dir_option) return *dir_option;
    // Used exactly as set: unlike the default, no quorvanet/networks is appended to it.
    if (const char* env = std::getenv("QUORVANET_NETWORKS_DIR")) return fs::path(env);
    return owner_networks_dir_default();
}

// Open and create both call this before joining the name to the networks folder, and that order
// must stay.
OwnerResult<void> owner_network_name_check(std::string_view name) {
    if (!control::is_dns_label(name)) return std::unexpected(OwnerStoreError(E::BadName{std::string(name)}));
    return {};
}

// The caller must already hold the lock on `dir`, or the chain could change while it is being
// read. Both arguments move into the store on success; on a refusal the lock ends with this call.
OwnerResult<OwnerStore> owner_store_open_locked(fs::path dir, OwnerLock lock) {
    const fs::path key_path = dir / "owner.key";
    auto key_bytes = read_file(key_path, 4096);
    if (!key_bytes) {
        // A file over the 4096-byte limit is reported as a key of the wrong size, not as a failed
        // read.
        if (key_bytes.error().os_error() == EFBIG)
            return std::unexpected(OwnerStoreError(E::BadKey{key_path}));
        return io_error("reading the owner key", std::move(key_bytes).error());
    }
    // Checked before the copy, which would otherwise run past the end of the fixed-size seed when
    // the file is longer.
    if (key_bytes->size() != crypto::Seed{}.size()) {
        wipe(key_bytes->data(), key_bytes->size());
        return std::unexpected(OwnerStoreError(E::BadKey{key_path}));
    }
    crypto::Seed seed{};
    std::copy(key_bytes->begin(), key_bytes->end(), seed.begin());
    wipe(key_bytes->data(), key_bytes->size());
    crypto::SecretKey key = crypto::SecretKey::from_seed(seed);
    // Both plain copies of the seed are now overwritten; from here the secret lives on in `key`.
    wipe(seed.data(), seed.size());

    auto text = read_text_file(dir / "chain", owner_chain_file_limit);
    if (!text) return io_error("reading the chain", std::move(text).error());
    auto chain = control::chain_from_text<control::Definition>(*text);
    if (!chain) return std::unexpected(OwnerStoreError(E::Chain{std::move(chain).error()}));
    // A network's id is its owner's public key, so this comparison shows whether the key beside
    // the chain is the one the network belongs to.
    if (chain->network() != key.public_key()) return std::unexpected(OwnerStoreError(E::OtherOwner{}));
    return OwnerStore(std::move(dir), std::move(*chain), std::move(key), std::move(lock));
}

// Changes memory alone. Commit calls it after writing the file, while adoption calls it before
// saving, because the save writes the store's own chain.
void owner_store_replace_chain(OwnerStore& store, control::Chain chain) { store.chain_ = std::move(chain); }

OwnerResult<OwnerStore> owner_store_open(const fs::path& networks_dir, std::string_view name) {
    QV_TRY_VOID(owner_network_name_check(name));
    fs::path dir = networks_dir / std::string(name);
    // Must come before locking, which creates owner.lock in the folder: a mistyped name then gives
    // NoNetwork and not a locking error.
    if (!key_file_present(dir)) return std::unexpected(OwnerStoreError(E::NoNetwork{std::string(name), dir}));
    QV_TRY(OwnerLock lock, lock_network(dir));
    return owner_store_open_locked(std::move(dir), std::move(lock));
}

OwnerResult<OwnerStore> owner_store_create(const fs::path& networks_dir, std::string_view name,
                                           std::optional<IpPrefix> pool) {
    QV_TRY_VOID(owner_network_name_check(name));
    fs::path dir = networks_dir / std::string(name);
    auto exists = [&] { return std::unexpected(OwnerStoreError(E::Exists{std::string(name), dir})); };
    // An early answer taken without the lock; it is repeated below once the lock is held.
    if (key_file_present(dir)) return exists();

    crypto::SecretKey key = crypto::SecretKey::generate();
    std::vector<control::Transaction> txs;
    if (pool) txs.push_back(control::SetPool{pool->masked()});
    // Built before the folder is made, so a refused first block leaves nothing on disk.
    auto chain = owner_chain_genesis(key, owner_clock_ms(), std::move(txs));
    if (!chain) return std::unexpected(OwnerStoreError(E::Chain{std::move(chain).error()}));

    if (auto made = qv::make_dirs(dir, 0700); !made)
        return io_error("writing the owner key", std::move(made).error());
    // Held from here on, so that a create racing this one waits and then finds the network made.
    QV_TRY(OwnerLock lock, lock_network(dir));
    // Another create may have finished between the first check and getting the lock.
    if (key_file_present(dir)) return exists();

    const fs::path temporary = dir / "owner.tmp";
    // A temporary left by a crash goes first: the key is written into a file of its own, never
    // into one another process may hold open. Under the lock nobody else writes it.
    if (::unlink(temporary.c_str()) != 0 && errno != ENOENT)
        return io_error("writing the owner key", Error::from_os(errno));
    crypto::Seed seed = key.seed();
    auto written = write_file_new(dir / "owner.key", seed, 0600, temporary);
    wipe(seed.data(), seed.size());
    if (!written) {
        // EEXIST means that a key appeared at the name after the check above, so the network is
        // reported as existing.
        if (written.error().os_error() == EEXIST) return exists();
        return io_error("writing the owner key", std::move(written).error());
    }
    const std::string text = control::chain_to_text(chain->blocks());
    if (auto s = write_file_atomic(dir / "chain", as_bytes(text), 0600, dir / "chain.tmp"); !s)
        return io_error("writing the chain", std::move(s).error());
    // Read back as any open reads it: what was written is what later commands find.
    return owner_store_open_locked(std::move(dir), std::move(lock));
}

OwnerResult<void> owner_store_save_chain(const OwnerStore& store) {
    const std::string text = control::chain_to_text(store.chain().blocks());
    if (auto s = write_file_atomic(store.chain_path(), as_bytes(text), 0600, store.dir() / "chain.tmp"); !s)
        return io_error("saving the chain", std::move(s).error());
    return {};
}

// Signs on a copy, so a refused transaction or a failed write leaves the store's chain untouched.
// From height 7, a successful call saves the chain with its new block and returns 8.
OwnerResult<std::uint64_t> owner_store_commit(OwnerStore& store, std::vector<control::Transaction> txs) {
    control::Chain next = store.chain();
    auto height = owner_chain_sign_next(next, store.key(), owner_clock_ms(), std::move(txs));
    if (!height) return std::unexpected(OwnerStoreError(E::Chain{std::move(height).error()}));
    const std::string text = control::chain_to_text(next.blocks());
    if (auto s = write_file_atomic(store.chain_path(), as_bytes(text), 0600, store.dir() / "chain.tmp"); !s)
        return io_error("saving the chain", std::move(s).error());
    // Only after the file is written, so that memory does not run ahead of what later commands
    // will read.
    owner_store_replace_chain(store, std::move(next));
    return *height;
}

// Compares the two chains by block id, using the height as index into the blocks, with the genesis
// block at 0. With this copy at height 5 and the other at 8, equal ids at height 5 give BroughtUp
// from 5 to 8. With the heights swapped, this copy is kept.
OwnerResult<ChainAdoption> owner_store_adopt_chain(OwnerStore& store, control::Chain other, bool force) {
    const auto& mine = store.chain().blocks();
    const auto& theirs = other.blocks();
    const std::uint64_t m = store.chain().height();
    const std::uint64_t t = other.height();
    const control::BlockId head = store.chain().head().hash;

    // The size test guards the index and also ensures that the other chain is at least as high as
    // this one.
    if (theirs.size() > m && theirs[m].id() == head) {
        if (t == m) return ChainAdoption{ChainAdoption::Kept{}};
        // `m` and `t` were copied out beforehand, so they stay valid for the result after `other`
        // is moved from.
        owner_store_replace_chain(store, std::move(other));
        QV_TRY_VOID(owner_store_save_chain(store));
        return ChainAdoption{ChainAdoption::BroughtUp{m, t}};
    }
    if (mine.size() > t && mine[t].id() == other.head().hash) return ChainAdoption{ChainAdoption::Kept{}};

    // Stays 0 when no locator entry matches. Otherwise the first entry found in this copy decides,
    // so the result depends on the locator's order.
    std::uint64_t shared = 0;
    for (const control::HeadRef& e : other.locator()) {
        // The height test keeps the index inside this copy when the other chain is longer.
        if (e.height <= m && mine[e.height].id() == e.hash) {
            shared = e.height;
            break;
        }
    }
    // Forcing neither changes the store nor writes a file: this copy stays as it is, and the
    // caller learns the shared height.
    if (force) return ChainAdoption{ChainAdoption::ForcedFork{shared}};
    return std::unexpected(OwnerStoreError(E::Forked{shared}));
}

std::uint64_t owner_clock_ms() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // Must precede the cast, which would turn a negative time into a huge unsigned one.
    if (ts.tv_sec < 0) return 0;
    const auto secs = static_cast<unsigned __int128>(ts.tv_sec);
    // In 128 bits the multiplication cannot overflow, and a result too large for 64 bits is capped
    // below. A clock at 1 s and 500000000 ns gives 1500.
    const unsigned __int128 ms = secs * 1000 + static_cast<unsigned __int128>(ts.tv_nsec / 1000000);
    if (ms > UINT64_MAX) return UINT64_MAX;
    return static_cast<std::uint64_t>(ms);
}

}  // namespace qv::cli
