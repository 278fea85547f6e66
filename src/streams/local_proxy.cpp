#include "streams/local_proxy.hpp"

#include <array>
#include <atomic>
#include <charconv>
#include <stdexcept>
#include <system_error>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/hex.hpp"
#include "base/log.hpp"
#include "base/socket_mark.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "streams/socket_splice.hpp"

namespace qv::streams {
namespace {

using asio::ip::tcp;
constexpr std::string_view kTarget = "quorvanetd::proxy";
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadChunk = 1024;
constexpr std::size_t kHeadLimit = 8192;
constexpr auto kAcceptPause = std::chrono::milliseconds(250);

constexpr std::string_view k407 = "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n";
constexpr std::string_view k400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
constexpr std::string_view k502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
constexpr std::string_view k200 = "HTTP/1.1 200 Connection established\r\n\r\n";

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string_view trim_ascii_space(std::string_view s) {
    auto space = [](char c) {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
    };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

std::vector<std::string_view> split_crlf(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto at = text.find("\r\n");
        if (at == std::string_view::npos) {
            out.push_back(text);
            return out;
        }
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + 2);
    }
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

asio::awaitable<Status> write_all(tcp::socket& socket, std::string_view bytes) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data(), bytes.size()), kTuple);
    if (ec) co_return fail("{}", ec.message());
    co_return Status{};
}

struct Head {
    std::string text;
    std::string leftover;
};

asio::awaitable<Result<Head>> read_head(tcp::socket& socket) {
    std::string buffer;
    buffer.reserve(kReadChunk);
    std::array<char, kReadChunk> chunk;
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec == asio::error::eof) co_return fail("the client closed before its request head ended");
        if (ec) co_return fail("{}", ec.message());
        buffer.append(chunk.data(), n);
        if (auto end = local_proxy_head_end(buffer))
            co_return Head{utf8_lossy(std::string_view(buffer).substr(0, *end)), buffer.substr(*end + 4)};
        if (buffer.size() > kHeadLimit) co_return fail("request head too long");
    }
}

}  // namespace

std::optional<std::size_t> local_proxy_head_end(std::string_view buffer) {
    const auto at = buffer.find("\r\n\r\n");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::expected<ProxyRequest, ProxyRefusal> local_proxy_request_parse(std::string_view head,
                                                                    std::string_view credential) {
    auto lines = split_crlf(head);
    const std::string_view request_line = lines.front();
    const std::span<const std::string_view> headers(lines.data() + 1, lines.size() - 1);

    // The credential comes before the request line: a stranger learns nothing of what is served.
    bool authorised = false;
    for (auto line : headers) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        if (colon != 19 || !ascii_iequal(line.substr(0, colon), "proxy-authorization")) continue;
        if (crypto::equal_secret(trim_ascii_space(line.substr(colon + 1)), credential)) {
            authorised = true;
            break;
        }
    }
    if (!authorised)
        return std::unexpected(ProxyRefusal{std::string(k407), "refused a client without the password"});

    const ProxyRefusal bad{std::string(k400), "neither CONNECT nor an absolute URL"};
    const auto first = request_line.find(' ');
    if (first == std::string_view::npos) return std::unexpected(bad);
    const auto second = request_line.find(' ', first + 1);
    if (second == std::string_view::npos) return std::unexpected(bad);
    const auto method = request_line.substr(0, first);
    const auto target = request_line.substr(first + 1, second - first - 1);
    auto version = request_line.substr(second + 1);
    version = version.substr(0, version.find(' '));

    if (method == "CONNECT") return ProxyRequest{ProxyRequest::Kind::connect, std::string(target), {}};
    if (!target.starts_with("http://")) return std::unexpected(bad);
    const auto rest = target.substr(7);
    const auto slash = rest.find('/');
    const auto authority = rest.substr(0, slash);
    const std::string_view path =
        slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    const auto last_colon = authority.rfind(':');
    const bool has_port =
        last_colon != std::string_view::npos && all_digits(authority.substr(last_colon + 1));
    ProxyRequest out{ProxyRequest::Kind::forward,
                     has_port ? std::string(authority) : fmt::format("{}:80", authority),
                     {}};
    out.head = fmt::format("{} {} {}\r\n", method, path, version);
    for (auto line : headers) {
        if (line.empty()) continue;
        if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            const auto name = trim_ascii_space(line.substr(0, colon));
            if (ascii_iequal(name, "proxy-connection") || ascii_iequal(name, "proxy-authorization") ||
                ascii_iequal(name, "connection"))
                continue;
        }
        out.head.append(line);
        out.head.append("\r\n");
    }
    out.head.append("Connection: close\r\n\r\n");
    return out;
}

Result<std::pair<std::string, std::uint16_t>> local_proxy_target_split(std::string_view target) {
    const auto colon = target.rfind(':');
    if (colon == std::string_view::npos) return fail("no port in {}", target);
    auto digits = target.substr(colon + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (!all_digits(digits) || ec != std::errc() || end != digits.data() + digits.size() || port > 65535)
        return fail("bad port in {}", target);
    auto host = target.substr(0, colon);
    while (host.starts_with('[')) host.remove_prefix(1);
    while (host.ends_with(']')) host.remove_suffix(1);
    return std::pair{std::string(host), static_cast<std::uint16_t>(port)};
}

asio::awaitable<Result<std::vector<IpAddr>>> local_proxy_resolve(SharedResolver& resolver, std::string host,
                                                                 std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    auto held = resolver.get();
    auto bounded = [&](asio::awaitable<Result<std::vector<IpAddr>>> lookup)
        -> asio::awaitable<Result<std::vector<IpAddr>>> {
        asio::steady_timer timer(ex, limit);
        auto got = co_await (std::move(lookup) || timer.async_wait(asio::use_awaitable));
        if (got.index() == 1) co_return fail("timed out");
        co_return std::move(std::get<0>(got));
    };
    // Named, not temporaries: g++ 12 destroys some temporaries of a co_await expression twice.
    auto ask_v4 = bounded(held->lookup_ipv4(host));
    auto ask_v6 = bounded(held->lookup_ipv6(host));
    auto [v4, v6] = co_await (std::move(ask_v4) && std::move(ask_v6));
    std::vector<IpAddr> out;
    std::vector<std::string> reasons;
    if (v4) out.insert(out.end(), v4->begin(), v4->end());
    else reasons.push_back(fmt::format("A: {}", v4.error().joined()));
    if (v6) out.insert(out.end(), v6->begin(), v6->end());
    else reasons.push_back(fmt::format("AAAA: {}", v6.error().joined()));
    if (!out.empty()) co_return out;
    if (reasons.empty()) co_return fail("{} has no address (no A or AAAA records)", host);
    co_return fail("{} has no address ({})", host, fmt::join(reasons, "; "));
}

asio::awaitable<Result<tcp::socket>> local_proxy_connect_target(std::string target,
                                                                std::shared_ptr<SharedResolver> resolver,
                                                                ProxyLimits limits) {
    auto split = local_proxy_target_split(target);
    if (!split) co_return std::unexpected(std::move(split).error());
    auto& [host, port] = *split;
    std::vector<IpAddr> addresses;
    if (auto literal = IpAddr::parse(host)) {
        addresses.push_back(*literal);
    } else {
        if (!resolver) co_return fail("{} has no address (no resolver)", host);
        auto got = co_await local_proxy_resolve(*resolver, host, limits.lookup);
        if (!got) co_return std::unexpected(std::move(got).error());
        addresses = std::move(*got);
    }
    Error last("no address");
    for (const auto& ip : addresses) {
        const SocketAddr to{ip, port, 0};
        auto connected = co_await connect_marked(to, limits.connect);
        if (connected) co_return std::move(*connected);
        log::debug(kTarget, "the local proxy cannot connect",
                   {log::field("addr", to.to_string()), log::field("err", connected.error().joined())});
        last = Error(fmt::format("{}: {}", to, connected.error().joined()));
    }
    co_return std::unexpected(std::move(last));
}

struct LocalProxy::State {
    explicit State(asio::any_io_executor ex) : clients_ex(ex), acceptor(asio::make_strand(ex)) {}
    asio::any_io_executor clients_ex;
    tcp::acceptor acceptor;
    std::string url;
    std::string credential;
    std::uint16_t port = 0;
    std::shared_ptr<SharedResolver> resolver;
    ProxyLimits limits;
    std::atomic<std::size_t> clients{0};
    std::atomic<std::uint64_t> taken{0};
    std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<Status> serve(tcp::socket& client, LocalProxy::State& s) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer head_limit(co_await asio::this_coro::executor, s.limits.head);
    auto reading = read_head(client);
    auto read = co_await (std::move(reading) || head_limit.async_wait(asio::use_awaitable));
    if (read.index() == 1) co_return fail("no request head within {} ms", s.limits.head.count());
    auto head = std::move(std::get<0>(read));
    if (!head) co_return std::unexpected(std::move(head).error());

    auto request = local_proxy_request_parse(head->text, s.credential);
    if (!request) {
        if (auto w = co_await write_all(client, request.error().reply); !w) co_return w;
        co_return fail("{}", request.error().why);
    }
    const std::string target = request->target;
    auto upstream = co_await local_proxy_connect_target(target, s.resolver, s.limits);
    if (!upstream) {
        log::warn(kTarget, fmt::format("cannot reach it outside the overlay: {}", upstream.error().joined()),
                  {log::field("target", target)});
        if (auto w = co_await write_all(client, k502); !w) co_return w;
        co_return std::unexpected(std::move(upstream).error());
    }
    if (request->kind == ProxyRequest::Kind::connect) {
        if (auto w = co_await write_all(client, k200); !w) co_return w;
    } else {
        if (auto w = co_await write_all(*upstream, request->head); !w) co_return w;
    }
    if (!head->leftover.empty())
        if (auto w = co_await write_all(*upstream, head->leftover); !w) co_return w;
    co_return co_await splice_both(client, *upstream);
}

asio::awaitable<void> serve_client(tcp::socket client, std::shared_ptr<LocalProxy::State> s) {
    struct Held {
        LocalProxy::State& s;
        ~Held() { s.clients.fetch_sub(1, std::memory_order_relaxed); }
    } held{*s};
    auto ended = co_await serve(client, *s);
    if (!ended) log::debug(kTarget, "proxied connection ended", {log::field("err", ended.error().joined())});
}

asio::awaitable<void> accept_loop(std::shared_ptr<LocalProxy::State> s) {
    auto ex = co_await asio::this_coro::executor;
    while (!s->stopped.load()) {
        // A strand per client: its two relay directions share the sockets.
        auto strand = asio::make_strand(s->clients_ex);
        auto [ec, client] = co_await s->acceptor.async_accept(strand, kTuple);
        if (s->stopped.load() || ec == asio::error::operation_aborted) co_return;
        if (ec) {
            log::warn(kTarget, "the local proxy cannot take a connection", {log::field("err", ec.message())});
            asio::steady_timer pause(ex, kAcceptPause);
            co_await pause.async_wait(kTuple);
            continue;
        }
        if (s->clients.load(std::memory_order_relaxed) >= s->limits.clients) {
            asio::error_code ignored;
            client.close(ignored);
            continue;
        }
        s->clients.fetch_add(1, std::memory_order_relaxed);
        s->taken.fetch_add(1, std::memory_order_relaxed);
        asio::co_spawn(strand, serve_client(std::move(client), s), asio::detached);
    }
}

}  // namespace

LocalProxy::~LocalProxy() { stop(); }

const std::string& LocalProxy::url() const { return state_->url; }
std::uint16_t LocalProxy::port() const { return state_->port; }
std::size_t LocalProxy::clients() const { return state_->clients.load(std::memory_order_relaxed); }
std::uint64_t LocalProxy::taken() const { return state_->taken.load(std::memory_order_relaxed); }

void LocalProxy::stop() {
    if (state_->stopped.exchange(true)) return;
    asio::post(state_->acceptor.get_executor(), [s = state_] {
        asio::error_code ignored;
        s->acceptor.close(ignored);
    });
}

Result<std::unique_ptr<LocalProxy>> local_proxy_start(asio::any_io_executor ex,
                                                      std::shared_ptr<SharedResolver> resolver,
                                                      ProxyLimits limits) {
    // The listener has a strand of its own: stop() closes it there, never during an accept on
    // another thread.
    auto s = std::make_shared<LocalProxy::State>(ex);
    asio::error_code ec;
    const tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    s->acceptor.open(where.protocol(), ec);
    if (!ec) s->acceptor.bind(where, ec);
    if (!ec) s->acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail("binding 127.0.0.1: {}", ec.message());
    s->port = s->acceptor.local_endpoint(ec).port();
    if (ec) return fail("reading the bound port: {}", ec.message());
    std::array<std::uint8_t, 16> secret{};
    crypto::random_bytes(secret);
    const std::string password = to_hex(secret);
    s->url = fmt::format("http://quorvanet:{}@127.0.0.1:{}", password, s->port);
    const std::string user_pass = fmt::format("quorvanet:{}", password);
    s->credential = fmt::format("Basic {}", base64_encode(as_bytes(user_pass)));
    s->resolver = std::move(resolver);
    s->limits = limits;
    asio::co_spawn(s->acceptor.get_executor(), accept_loop(s), asio::detached);
    log::debug(kTarget, "the local proxy for the endpoint's TCP is listening", {log::field("port", s->port)});
    return std::make_unique<LocalProxy>(std::move(s));
}

}  // namespace qv::streams
