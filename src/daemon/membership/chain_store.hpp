#pragma once
// The stored chain's file, written off the owner. The membership hands over the chain's text
// (copied on the owner); a strand of the blocking pool writes it, so that an fsync never holds
// up the packet thread. Writes and the removal run in the order they were asked. Each asks with
// the next generation number, and a write whose generation is no longer the latest leaves the
// file to the newer text queued behind it: a burst of adopted batches ends in one or two writes.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/strand.hpp>

#include "base/error.hpp"

namespace qv::daemon {

class ChainStore : public std::enable_shared_from_this<ChainStore> {
public:
    // `pool`: where the file is written; none: in the call itself (a test's single thread).
    static std::shared_ptr<ChainStore> create(std::filesystem::path path,
                                              std::optional<asio::any_io_executor> pool);

    // Writes `text` once every earlier request is done; a failure is logged.
    void store_later(std::string text);
    // The same, waiting for this write's outcome (a newer text written instead counts as done).
    asio::awaitable<Status> store(std::string text);
    // Removes the file after every earlier request; a missing file is no error.
    asio::awaitable<Status> remove();
    // Once every request asked before this call is done.
    asio::awaitable<void> flushed();

private:
    ChainStore(std::filesystem::path path, std::optional<asio::any_io_executor> pool);
    Status write(const std::string& text, std::uint64_t generation) const;
    Status unlink() const;

    const std::filesystem::path path_;
    std::optional<asio::strand<asio::any_io_executor>> strand_;
    std::atomic<std::uint64_t> latest_{0};
};

}  // namespace qv::daemon
