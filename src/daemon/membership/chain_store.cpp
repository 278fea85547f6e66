#include "daemon/membership/chain_store.hpp"

#include <cerrno>
#include <unistd.h>

#include <asio/post.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

namespace qv::daemon {
namespace {

constexpr std::string_view kTarget = "quorvanetd::membership";

}  // namespace

std::shared_ptr<ChainStore> ChainStore::create(std::filesystem::path path,
                                               std::optional<asio::any_io_executor> pool) {
    return std::shared_ptr<ChainStore>(new ChainStore(std::move(path), std::move(pool)));
}

ChainStore::ChainStore(std::filesystem::path path, std::optional<asio::any_io_executor> pool)
    : path_(std::move(path)) {
    if (pool) strand_.emplace(asio::make_strand(std::move(*pool)));
}

Status ChainStore::write(const std::string& text, std::uint64_t generation) const {
    if (latest_.load() != generation) return {};
    std::filesystem::path tmp = path_;
    tmp.replace_extension("tmp");
    // The state directory's lock keeps every other process away, and the strand every other
    // writer here, so a temporary already there is a crash's leftover: it is removed first, and
    // a failed write removes its own, so that no store is blocked by an earlier one.
    return write_file_atomic(path_, as_bytes(text), 0600, tmp);
}

Status ChainStore::unlink() const {
    if (::unlink(path_.c_str()) != 0 && errno != ENOENT)
        return fail_os(errno, fmt::format("removing {}", path_text(path_)));
    return {};
}

void ChainStore::store_later(std::string text) {
    const auto generation = ++latest_;
    auto run = [self = shared_from_this(), text = std::move(text), generation] {
        if (auto s = self->write(text, generation); !s)
            log::warn(kTarget, fmt::format("cannot store the chain: {}", s.error().joined()));
    };
    if (strand_) asio::post(*strand_, std::move(run));
    else run();
}

asio::awaitable<Status> ChainStore::store(std::string text) {
    const auto generation = ++latest_;
    if (!strand_) co_return write(text, generation);
    auto self = shared_from_this();
    co_return co_await async::run_on(*strand_, [&] { return self->write(text, generation); });
}

asio::awaitable<Status> ChainStore::remove() {
    ++latest_;  // what is still queued is not written after the removal
    if (!strand_) co_return unlink();
    auto self = shared_from_this();
    co_return co_await async::run_on(*strand_, [&] { return self->unlink(); });
}

asio::awaitable<void> ChainStore::flushed() {
    if (!strand_) co_return;
    co_await async::run_on(*strand_, [] {});
}

}  // namespace qv::daemon
