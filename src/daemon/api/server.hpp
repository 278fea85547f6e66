#pragma once
// The local API's server side of one connection: the peer's credentials, one request line (at
// most 1 MiB, complete within 5 s), the daemon's answer, one answer line, the sending side shut.
// The listener hands every accepted socket to serve(); the server keeps the number of open
// connections bounded, since every local user may open the socket.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/local/stream_protocol.hpp>

#include "base/error.hpp"
#include "ipc/records.hpp"
#include "ipc/request.hpp"

namespace qv::daemon::api {

// The reply to a request, or the text of the error that stopped it (shown to the user as it is).
using HandlerResult = std::expected<ipc::Reply, std::string>;

// What the daemon does with a decoded request. `privileged`: the peer runs as root or as the
// daemon's user. Requests of different connections may run at the same time; the handler
// serialises what changes the daemon's state.
class RequestHandler {
public:
    virtual ~RequestHandler() = default;
    virtual asio::awaitable<HandlerResult> handle(ipc::Request request, bool privileged) = 0;
};

struct ServerLimits {
    // From the credentials until the request line is complete.
    std::chrono::steady_clock::duration request_time = std::chrono::seconds(5);
    // Bytes ever read from one connection; what lies beyond is never read.
    std::size_t request_bytes = 1 << 20;
    // Connections open at once; one more is closed as soon as it is accepted.
    std::size_t connections = 128;
    // Of those, the last few only root and the daemon's user may take, so that other users
    // filling the socket do not lock the administrator out.
    std::size_t reserved = 8;
    // How long the handler may take for a peer that is neither root nor the daemon's user; past
    // it the peer gets an error answer and its slot is free again. Privileged peers wait as long
    // as their request takes (a join may take long).
    std::chrono::steady_clock::duration unprivileged_time = std::chrono::seconds(60);
};

class Server : public std::enable_shared_from_this<Server> {
public:
    // `owner_uid`: the uid that owns the socket file (the daemon's own user).
    static std::shared_ptr<Server> create(std::shared_ptr<RequestHandler> handler, uid_t owner_uid,
                                          ServerLimits limits = {});

    // Takes one accepted connection and serves it in a task of its own, or closes it at once when
    // `limits.connections` are open already.
    void serve(asio::local::stream_protocol::socket socket);

    std::size_t open_connections() const { return open_.load(); }
    // Connections closed at once for being beyond the limit, since the start.
    std::size_t refused_connections() const { return refused_.load(); }

    // One connection, start to end; its failures come back (and are logged by serve()'s task).
    asio::awaitable<Status> connection(asio::local::stream_protocol::socket socket);

private:
    Server(std::shared_ptr<RequestHandler> handler, uid_t owner_uid, ServerLimits limits);
    asio::awaitable<ipc::ApiResponse> answer(std::string line, bool privileged);
    asio::awaitable<HandlerResult> run_handler(ipc::Request request, bool privileged);

    std::shared_ptr<RequestHandler> handler_;
    uid_t owner_uid_;
    ServerLimits limits_;
    std::atomic<std::size_t> open_{0};
    std::atomic<std::size_t> refused_{0};
};

}  // namespace qv::daemon::api
