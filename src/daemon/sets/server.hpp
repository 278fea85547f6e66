#pragma once
// The set server: answers other routers' Gets for exactly the hashes the keeper serves, from the
// store in force when each stream starts. At most four streams run at once over all connections,
// and each gets the asker's own fetch limit (30 s): a router that opens streams and reads nothing
// loses them when the limit passes, and their permits go to the next.
//
// Runs on the endpoint's executor; it reads the keeper's Served through its cell, one snapshot per
// stream, and the slot may be written from anywhere.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

#include "base/async/signal.hpp"
#include "base/async/watch.hpp"
#include "blobs/blobs.hpp"
#include "daemon/node/protocols.hpp"
#include "daemon/sets/keeper.hpp"

namespace qv::daemon::sets {

// A counting semaphore for coroutines of one executor.
class Permits {
public:
    class Permit {
    public:
        Permit() = default;
        explicit Permit(std::shared_ptr<Permits> owner) : owner_(std::move(owner)) {}
        Permit(Permit&&) = default;
        Permit& operator=(Permit&&) = default;
        ~Permit();

    private:
        std::shared_ptr<Permits> owner_;
    };

    explicit Permits(std::size_t count) : free_(count) {}
    // Waits for a permit; it is returned when the Permit goes.
    static asio::awaitable<Permit> acquire(std::shared_ptr<Permits> permits);
    std::size_t available() const { return free_; }

private:
    std::size_t free_;
    async::Signal signal_;
};

inline constexpr std::size_t kServePermits = 4;
// RESET_STREAM's code for a stream that ran out of time.
inline constexpr std::uint64_t kStreamTimedOut = 1;

struct SetServer {
    std::shared_ptr<ServedCell> served;
    std::shared_ptr<Permits> permits = std::make_shared<Permits>(kServePermits);
    std::chrono::milliseconds stream_limit{30'000};
};

// The set-server cell: a server while this node is in a network as a router, nothing otherwise.
class SetServerSlot {
public:
    std::shared_ptr<SetServer> get() const { return held_.get().value; }
    void set(std::shared_ptr<SetServer> server) { held_.set(std::move(server)); }

private:
    async::Watch<std::shared_ptr<SetServer>> held_;
};

// The decision on one request: a Get only for the blob alone and a served hash, never an Observe.
bool sets_serve_decide(const Served& served, const blobs::Request& request);

// Serves one connection's streams until it ends; an empty slot closes it with code 2 "not serving".
asio::awaitable<void> sets_serve_connection(std::shared_ptr<SetServerSlot> slot,
                                            std::shared_ptr<p2p::Connection> connection);

class SetsHandler final : public ProtocolHandler {
public:
    explicit SetsHandler(std::shared_ptr<SetServerSlot> slot) : slot_(std::move(slot)) {}
    std::string describe() const override;
    asio::awaitable<Status> serve(std::shared_ptr<p2p::Connection> connection) override;

private:
    std::shared_ptr<SetServerSlot> slot_;
};

}  // namespace qv::daemon::sets
