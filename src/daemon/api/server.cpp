#include "daemon/api/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <utility>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/chrono.h>

#include "base/log.hpp"
#include "base/peer_uid.hpp"

namespace qv::daemon::api {

namespace {

constexpr std::string_view kTarget = "quorvanetd::api";
constexpr std::size_t kReadBuffer = 8192;

Error asio_error(const asio::error_code& ec) {
    if (ec.category() == asio::system_category()) return Error::from_os(ec.value());
    return Error(ec.message());
}

// The reading half: bytes up to and including the first line feed, or up to the end of input
// (the peer's shutdown, or the byte budget spent). Bytes after the line feed are dropped.
asio::awaitable<Result<std::string>> read_line(asio::local::stream_protocol::socket& socket,
                                               std::size_t budget) {
    std::string line;
    char buf[kReadBuffer];
    while (budget > 0) {
        asio::error_code ec;
        const std::size_t n = co_await socket.async_read_some(asio::buffer(buf, std::min(budget, sizeof buf)),
                                                              asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) break;
        if (ec) co_return std::unexpected(asio_error(ec));
        budget -= n;
        const std::string_view got(buf, n);
        if (const auto lf = got.find('\n'); lf != std::string_view::npos) {
            line.append(got.substr(0, lf + 1));
            break;
        }
        line.append(got);
    }
    co_return line;
}

}  // namespace

Server::Server(std::shared_ptr<RequestHandler> handler, uid_t owner_uid, ServerLimits limits)
    : handler_(std::move(handler)), owner_uid_(owner_uid), limits_(limits) {}

std::shared_ptr<Server> Server::create(std::shared_ptr<RequestHandler> handler, uid_t owner_uid,
                                       ServerLimits limits) {
    return std::shared_ptr<Server>(new Server(std::move(handler), owner_uid, limits));
}

void Server::serve(asio::local::stream_protocol::socket socket) {
    // Every local user may connect: without a bound, idle connections would pile up until the
    // daemon runs out of descriptors. Beyond it a connection is closed unanswered. The peer's
    // credentials are known at once (the kernel took them at connect time); a peer whose
    // credentials cannot be read counts as unprivileged here and fails in its task.
    const auto uid = peer_uid(socket.native_handle());
    const bool privileged = uid && (*uid == 0 || *uid == owner_uid_);
    const std::size_t limit = privileged
                                  ? limits_.connections
                                  : limits_.connections - std::min(limits_.reserved, limits_.connections);
    if (open_.fetch_add(1) >= limit) {
        open_.fetch_sub(1);
        refused_.fetch_add(1);
        log::debug(kTarget, "API connection refused: too many open", {log::field("open", limit)});
        asio::error_code ignored;
        socket.close(ignored);
        return;
    }
    // Frees the slot when the task ends, also when it never ran (the runtime stopped first).
    struct Slot {
        std::atomic<std::size_t>* open;
        explicit Slot(std::atomic<std::size_t>& o) : open(&o) {}
        Slot(Slot&& other) noexcept : open(std::exchange(other.open, nullptr)) {}
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (open) open->fetch_sub(1);
        }
    };
    // One strand per connection: its timers and its socket are touched by one thread at a time.
    auto strand = asio::make_strand(socket.get_executor());
    asio::co_spawn(
        strand,
        [self = shared_from_this(), slot = Slot(open_),
         socket = std::move(socket)]() mutable -> asio::awaitable<void> {
            Status st;
            try {
                st = co_await self->connection(std::move(socket));
            } catch (const std::exception& e) {
                st = std::unexpected(Error(e.what()));
            }
            if (!st) log::debug(kTarget, "API connection failed", {log::field("err", st.error().joined())});
        },
        asio::detached);
}

asio::awaitable<Status> Server::connection(asio::local::stream_protocol::socket socket) {
    using namespace asio::experimental::awaitable_operators;
    const auto uid = peer_uid(socket.native_handle());
    if (!uid) co_return std::unexpected(uid.error());
    const bool privileged = *uid == 0 || *uid == owner_uid_;

    asio::steady_timer deadline(co_await asio::this_coro::executor, limits_.request_time);
    auto raced = co_await (read_line(socket, limits_.request_bytes) ||
                           deadline.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) co_return fail("timed out");
    auto line = std::get<0>(std::move(raced));
    if (!line) co_return std::unexpected(std::move(line).error());

    const ipc::ApiResponse answer = co_await this->answer(std::move(*line), privileged);
    const std::string out = ipc::api_answer_line(answer);

    asio::error_code ec;
    const std::size_t wrote =
        co_await asio::async_write(socket, asio::buffer(out), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(asio_error(ec));
    if (wrote != out.size()) co_return fail("write zero");
    socket.shutdown(asio::socket_base::shutdown_send, ec);
    if (ec && ec != asio::error::not_connected) co_return std::unexpected(asio_error(ec));
    co_return Status{};
}

asio::awaitable<ipc::ApiResponse> Server::answer(std::string line, bool privileged) {
    auto request = ipc::api_request_read_json(line);
    if (!request) co_return ipc::ErrorText{"bad request: " + request.error().joined()};
    // Tested before the handler runs: a refused request reads, locks and changes nothing.
    if (!privileged && ipc::request_needs_privilege(*request))
        co_return ipc::ErrorText{std::string(ipc::kNeedsPrivilege)};
    auto result = co_await run_handler(std::move(*request), privileged);
    if (!result) co_return ipc::ErrorText{std::move(result).error()};
    co_return std::move(*result);
}

asio::awaitable<HandlerResult> Server::run_handler(ipc::Request request, bool privileged) {
    if (privileged) co_return co_await handler_->handle(std::move(request), true);
    // The handler runs as a task of its own, so that the bound holds whether or not it reacts to
    // cancellation: past it the peer is answered, the task is asked to stop, and a late result
    // is dropped.
    struct Pending {
        explicit Pending(const asio::any_io_executor& ex) : done(ex) {}
        asio::steady_timer done;
        std::optional<HandlerResult> result;
        asio::cancellation_signal stop;
    };
    const auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>(ex);
    pending->done.expires_after(limits_.unprivileged_time);
    asio::co_spawn(
        ex,
        [handler = handler_, pending, request = std::move(request)]() mutable -> asio::awaitable<void> {
            try {
                pending->result = co_await handler->handle(std::move(request), false);
            } catch (const std::exception& e) {
                pending->result = std::unexpected(std::string("internal error: ") + e.what());
            }
            pending->done.cancel();
        },
        asio::bind_cancellation_slot(pending->stop.slot(), asio::detached));
    // A handler that never suspends has finished already, and its cancel found no wait to end.
    asio::error_code ec;
    if (!pending->result) co_await pending->done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (pending->result) co_return std::move(*pending->result);
    pending->stop.emit(asio::cancellation_type::terminal);
    co_return std::unexpected(
        fmt::format("the daemon did not finish this request within {}",
                    std::chrono::duration_cast<std::chrono::milliseconds>(limits_.unprivileged_time)));
}

}  // namespace qv::daemon::api
