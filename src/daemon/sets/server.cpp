/*
 * Answers requests for set texts over peer connections, a bounded number at a time. Each
 * connection runs one accept loop, which takes a permit and the current snapshot for a stream,
 * then starts a detached coroutine that races the answer against a time limit. The permits belong
 * to the server, so its connections share them, and each comes back when its stream's coroutine
 * ends.
 */
#include "daemon/sets/server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/log.hpp"
#include "control/prefix_set.hpp"

namespace qv::daemon::sets {
namespace {

constexpr std::string_view kTarget = "quorvanetd::blobs";

std::string short_id(const p2p::NodeId& id) { return to_hex(ByteView(id.data(), 5)); }

// `served` is the snapshot in force when the stream came: a keep while it runs does not change
// what it answers.
asio::awaitable<void> serve_one(std::shared_ptr<p2p::Stream> stream, std::shared_ptr<const Served> served,
                                std::shared_ptr<SetServer> server, Permits::Permit permit, std::string peer) {
    using namespace asio::experimental::awaitable_operators;
    const blobs::Decide decide = [served](const blobs::Request& r) { return sets_serve_decide(*served, r); };
    asio::steady_timer limit(co_await asio::this_coro::executor, server->stream_limit);
    // Whichever side finishes first cancels the other; index 1 is the timer. The `served`
    // parameter keeps the store alive, which is passed by reference.
    auto done = co_await (blobs::serve_stream(*stream, *served->store, decide) ||
                          limit.async_wait(asio::use_awaitable));
    if (done.index() == 1) {
        stream->reset(kStreamTimedOut);
        stream->stop(kStreamTimedOut);
        log::debug(kTarget, "a blobs stream ended: timed out", {log::field("peer", peer)});
    } else if (auto& status = std::get<0>(done); !status) {
        log::debug(kTarget, fmt::format("a blobs stream ended: {}", status.error().joined()),
                   {log::field("peer", peer)});
    }
    (void)permit;  // returned here, however the stream ended
}

}  // namespace

Permits::Permit::~Permit() {
    // A moved-from permit has no owner and gives nothing back, so handing one from coroutine to
    // coroutine still counts it once.
    if (!owner_) return;
    ++owner_->free_;
    owner_->signal_.notify_all();
}

asio::awaitable<Permits::Permit> Permits::acquire(std::shared_ptr<Permits> permits) {
    // A release wakes all waiters, hence the loop: with one permit freed and three waiting, the
    // first to run takes it and the others find 0 and wait again. Nothing suspends between the
    // last check and the decrement, so coroutines of one executor need no lock. Passing the 24
    // hours only repeats the check.
    while (permits->free_ == 0)
        co_await permits->signal_.wait_until(async::Signal::Clock::now() + std::chrono::hours(24));
    --permits->free_;
    co_return Permit(permits);
}

bool sets_serve_decide(const Served& served, const blobs::Request& request) {
    if (request.kind == static_cast<std::uint8_t>(blobs::Kind::observe)) {
        log::debug(kTarget, "refused an Observe");
        return false;
    }
    if (request.kind != static_cast<std::uint8_t>(blobs::Kind::get)) {
        log::debug(kTarget, "a blobs event",
                   {log::field("other", fmt::format("request kind {}", request.kind))});
        return false;
    }
    // A Get that also asks for children is refused even when its hash is served.
    if (request.children || !served.serves(request.hash)) {
        log::debug(kTarget, "refused a Get: no set served by that hash",
                   {log::field("hash", control::hash_to_hex(request.hash))});
        return false;
    }
    return true;
}

asio::awaitable<void> sets_serve_connection(std::shared_ptr<SetServerSlot> slot,
                                            std::shared_ptr<p2p::Connection> connection) {
    auto server = slot->get();
    if (!server) {
        connection->close(kCloseNotServing, "not serving");
        co_return;
    }
    const auto ex = co_await asio::this_coro::executor;
    const std::string peer = short_id(connection->remote_id());
    for (;;) {
        auto stream = co_await connection->accept_stream();
        if (!stream) co_return;
        // While this waits, the loop accepts no further stream of this connection, and the
        // stream's time limit has not begun. The snapshot is taken after the wait, so it is the
        // one in force when answering starts.
        auto permit = co_await Permits::acquire(server->permits);
        auto served = server->served->get();
        asio::co_spawn(ex, serve_one(std::move(*stream), std::move(served), server, std::move(permit), peer),
                       asio::detached);
    }
}

std::string SetsHandler::describe() const {
    return fmt::format("Slot({})", slot_->get() ? "SetServer" : "None");
}

asio::awaitable<Status> SetsHandler::serve(std::shared_ptr<p2p::Connection> connection) {
    co_await sets_serve_connection(slot_, std::move(connection));
    co_return Status{};
}

}  // namespace qv::daemon::sets
