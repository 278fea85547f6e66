#pragma once
// The loopback proxy for the endpoint's own TCP: a small HTTP proxy on 127.0.0.1 that serves only
// clients presenting the password drawn at its start, resolves names with the daemon's own
// resolver and opens every upstream connection from a socket carrying the daemon's mark, so that
// the endpoint's relay sessions leave the host outside the overlay they may carry.
//
// It reads one request head per client (CONNECT, or a request for an absolute "http://" URL),
// then only relays bytes. A client has 10 s for its head and at most 1,024 are served at once
// (the rest closed at accept): idle local connections cannot hold the daemon's descriptors.
// Neither the password nor the URL holding it is ever logged.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/resolver.hpp"

namespace qv::streams {

struct ProxyLimits {
    std::chrono::milliseconds head{10'000};
    std::chrono::milliseconds lookup{10'000};
    std::chrono::milliseconds connect{5'000};
    std::size_t clients = 1024;
};

struct ProxyRequest {
    enum class Kind { connect, forward } kind = Kind::connect;
    std::string target;  // the CONNECT target, or the URL's host and port
    std::string head;    // forward: the head to send upstream
};

// A request that is refused: the reply to write and the error that ends the client.
struct ProxyRefusal {
    std::string reply;
    std::string why;
};

// The head (without its blank line) read as text, checked against `credential` ("Basic …"),
// and its request.
std::expected<ProxyRequest, ProxyRefusal> local_proxy_request_parse(std::string_view head,
                                                                    std::string_view credential);

// Where the head ends in `buffer`: the offset of the first CR LF CR LF.
std::optional<std::size_t> local_proxy_head_end(std::string_view buffer);

// The host (brackets removed) and port of a target text: "no port in {}", "bad port in {}".
Result<std::pair<std::string, std::uint16_t>> local_proxy_target_split(std::string_view target);

// The target's addresses (a literal without a lookup), then one marked connection to the first
// that answers; the error names the last address tried.
asio::awaitable<Result<asio::ip::tcp::socket>> local_proxy_connect_target(
    std::string target, std::shared_ptr<SharedResolver> resolver, ProxyLimits limits);

// IPv4 answers then IPv6, both asked at once: "{} has no address ({})" when neither gives one.
asio::awaitable<Result<std::vector<IpAddr>>> local_proxy_resolve(SharedResolver& resolver, std::string host,
                                                                 std::chrono::milliseconds limit);

class LocalProxy {
public:
    struct State;
    explicit LocalProxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
    ~LocalProxy();
    LocalProxy(const LocalProxy&) = delete;
    LocalProxy& operator=(const LocalProxy&) = delete;

    // "http://quorvanet:{password}@127.0.0.1:{port}": a secret; never log it.
    const std::string& url() const;
    std::uint16_t port() const;
    // Clients being served now, and all taken since the start.
    std::size_t clients() const;
    std::uint64_t taken() const;
    // Closes the listener (the daemon's run ends); clients being served go on to their end.
    void stop();

private:
    std::shared_ptr<State> state_;
};

// Binds 127.0.0.1 port 0, draws the password and starts accepting on `ex`.
Result<std::unique_ptr<LocalProxy>> local_proxy_start(asio::any_io_executor ex,
                                                      std::shared_ptr<SharedResolver> resolver,
                                                      ProxyLimits limits = {});

}  // namespace qv::streams
