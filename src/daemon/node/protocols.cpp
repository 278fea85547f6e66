/*
 * Routes each accepted peer connection by its ALPN label to a handler, in tasks that the accept
 * loop owns. Handlers hold a shared cell or slot rather than the service itself, so the map can
 * stay constant while services come and go. An error from a handler ends in the log of its own
 * task, and the loop goes on accepting.
 */
#include "daemon/node/protocols.hpp"

#include <asio/this_coro.hpp>

#include "base/async/task_set.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "dataplane/p2p_link.hpp"

namespace qv::daemon {
namespace {

constexpr std::string_view kTarget = "quorvanetd::accept";

// Label bytes need not be valid UTF-8, hence the lossy conversion for the log.
std::string label_text(ByteView label) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(label.data()), label.size()));
}

asio::awaitable<void> handle_connection(std::shared_ptr<p2p::Connection> conn,
                                        std::shared_ptr<const ProtocolMap> protocols) {
    // Refers into the connection, so serve() below gets a copy of the pointer: the label is read
    // again after it returns.
    const Bytes& label = conn->alpn();
    const auto* handler = protocols->find(label);
    if (!handler) {
        log::warn(kTarget, "ignoring a connection: unsupported ALPN",
                  {log::field("alpn", label_text(label))});
        conn->close(0, "unsupported ALPN");
        co_return;
    }
    auto served = co_await (*handler)->serve(conn);
    if (!served)
        log::warn(kTarget,
                  fmt::format("handling an incoming connection ended with an error: {}",
                              served.error().root()),
                  {log::field("alpn", label_text(label))});
}

}  // namespace

asio::awaitable<Status> GossipHandler::serve(std::shared_ptr<p2p::Connection> connection) {
    // The local copy keeps the service alive across the co_await, even if endpoint_close empties
    // the cell meanwhile.
    auto service = cell_->service;
    if (!service) {
        connection->close(0, "shutting down");
        co_return Status{};
    }
    co_return co_await service->handle_connection(std::move(connection));
}

void ProtocolMap::add(std::string_view label, std::shared_ptr<ProtocolHandler> handler) {
    handlers_[Bytes(label.begin(), label.end())] = std::move(handler);
}

// The pointer refers to the map's own entry, so the caller must keep the map alive while using it;
// null means no handler.
const std::shared_ptr<ProtocolHandler>* ProtocolMap::find(ByteView label) const {
    auto it = handlers_.find(Bytes(label.begin(), label.end()));
    return it == handlers_.end() ? nullptr : &it->second;
}

std::vector<Bytes> ProtocolMap::labels() const {
    std::vector<Bytes> out;
    for (const auto& [label, h] : handlers_) out.push_back(label);
    return out;
}

std::string DataPlaneHandler::describe() const {
    auto engine = cell_->get().value;
    return fmt::format("Slot({})", engine ? (engine->stopped() ? "stopped engine" : "engine") : "empty");
}

asio::awaitable<Status> DataPlaneHandler::serve(std::shared_ptr<p2p::Connection> connection) {
    auto engine = cell_->get().value;
    if (!engine) {
        connection->close(kCloseNotServing, "not serving");
        co_return Status{};
    }
    // A stopped engine closes it as "left" itself.
    engine->accept_connection(std::make_shared<dataplane::P2pLink>(std::move(connection)));
    // Nothing here waits for the link, so this task can end while the engine still uses the
    // connection.
    co_return Status{};
}

asio::awaitable<Status> ProxyHandler::serve(std::shared_ptr<p2p::Connection> connection) {
    co_await streams::stream_exit_serve_connection(slot_, std::move(connection));
    co_return Status{};
}

asio::awaitable<void> accept_loop_run(std::shared_ptr<p2p::Endpoint> endpoint,
                                      std::shared_ptr<const ProtocolMap> protocols) {
    async::TaskSet connections(endpoint->executor());
    for (;;) {
        auto in = co_await endpoint->accept();
        if (!in) break;
        connections.spawn(handle_connection(std::move(in->connection), protocols), "incoming connection");
    }
    log::debug(kTarget, "the endpoint is closed: no more connections to accept");
    // If the loop was itself cancelled, the next co_await would throw and skip waiting for the
    // connection tasks; the reset lets that wait finish.
    co_await asio::this_coro::reset_cancellation_state();
    co_await connections.stop_and_wait();
}

}  // namespace qv::daemon
