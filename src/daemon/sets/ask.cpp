#include "daemon/sets/ask.hpp"

#include <variant>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/log.hpp"
#include "blobs/blobs.hpp"
#include "daemon/sets/kept.hpp"

namespace qv::daemon::sets {
namespace {

constexpr std::string_view kTarget = "quorvanetd::blobs";
// How the endpoint reports a transport close with code 0x178 (TLS alert 120,
// no_application_protocol): the peer does not take the blob label.
constexpr std::string_view kLabelRefused = "the peer accepts none of the protocol labels offered";

AskOutcome unreachable(std::string why) { return ipc::AskedUnreachable{std::move(why)}; }
AskOutcome refused(std::string why) { return ipc::AskedRefused{std::move(why)}; }

}  // namespace

std::string ask_outcome_text(const AskOutcome& outcome) {
    if (std::holds_alternative<ipc::AskedNotHeld>(outcome)) return "not held";
    if (const auto* u = std::get_if<ipc::AskedUnreachable>(&outcome)) return "unreachable: " + u->why;
    if (const auto* r = std::get_if<ipc::AskedRefused>(&outcome)) return "refused: " + r->why;
    return "does not serve sets";
}

bool ask_refused(const AskOutcome& outcome) { return std::holds_alternative<ipc::AskedRefused>(outcome); }

asio::awaitable<Fetched> sets_fetch_one(p2p::Connection& connection, const control::SetHash& hash) {
    auto stream = co_await connection.open_stream();
    if (!stream) co_return std::unexpected(unreachable(stream.error().joined()));
    blobs::Request request{static_cast<std::uint8_t>(blobs::Kind::get), hash, false};
    if (auto sent = co_await blobs::ask(**stream, request); !sent)
        co_return std::unexpected(unreachable(sent.error().joined()));
    auto size = co_await blobs::read_size(**stream);
    if (!size) {
        log::debug(kTarget, fmt::format("no set by that hash: {}", size.error().joined()));
        co_return std::unexpected(ipc::AskedNotHeld{});
    }
    if (*size > kSetSizeBound)
        co_return std::unexpected(refused(
            fmt::format("{} bytes, more than a set's canonical form can be ({})", *size, kSetSizeBound)));
    auto content = co_await blobs::read_content(**stream, *size, hash);
    if (!content) co_return std::unexpected(refused(content.error().joined()));
    if (auto end = co_await blobs::read_end(**stream); !end)
        co_return std::unexpected(unreachable(end.error().joined()));
    // read_content has checked the hash over the whole content.
    auto parsed = set_text_parse_hashed(*content, hash);
    if (!parsed) co_return std::unexpected(refused(parsed.error().joined()));
    co_return std::move(*parsed);
}

asio::awaitable<Fetched> sets_ask(p2p::Endpoint& endpoint, const p2p::NodeId& router,
                                  const control::SetHash& hash, AskLimits limits) {
    using namespace asio::experimental::awaitable_operators;
    const auto ex = co_await asio::this_coro::executor;
    p2p::NodeAddr to;
    to.id = router;
    const Bytes label(blobs::kLabel.begin(), blobs::kLabel.end());
    // The endpoint's own limit is the connect limit; the timer is there for what it does not bound.
    asio::steady_timer connect_limit(ex, limits.connect);
    auto connected = co_await (endpoint.connect(to, label, {}, std::nullopt, limits.connect) ||
                               connect_limit.async_wait(asio::use_awaitable));
    if (connected.index() == 1) co_return std::unexpected(unreachable("timed out"));
    auto& conn = std::get<0>(connected);
    if (!conn) {
        // Only that close is "does not serve sets": a close with any other code (an empty set
        // server's "not serving" among them) is a connection that failed.
        if (conn.error().joined().find(kLabelRefused) != std::string::npos)
            co_return std::unexpected(ipc::AskedNotServing{});
        co_return std::unexpected(unreachable(conn.error().joined()));
    }
    auto connection = *conn;
    asio::steady_timer fetch_limit(ex, limits.fetch);
    auto fetched =
        co_await (sets_fetch_one(*connection, hash) || fetch_limit.async_wait(asio::use_awaitable));
    connection->close(0, "done");
    if (fetched.index() == 1) co_return std::unexpected(unreachable("timed out"));
    co_return std::move(std::get<0>(fetched));
}

}  // namespace qv::daemon::sets
