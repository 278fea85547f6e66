#pragma once
// The TCP of the relays' clients as the daemon's own traffic needs it: the host's addresses from
// a given resolver, and a tunnel through the local HTTP proxy (CONNECT to the resolved address,
// so that the caller still knows the address it reached, and TLS above still checks the name).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include "base/error.hpp"
#include "base/resolver.hpp"
#include "base/socket_addr.hpp"

namespace qv::relay {

// Where a proxy URL points and the Basic credential it carries (none without user info).
struct ProxyTarget {
    SocketAddr address;
    std::optional<std::string> credential;
};
// Only "http://" URLs whose host is an IP address; errors never repeat the URL.
Result<ProxyTarget> parse_proxy_url(std::string_view url);

// How a client's TCP goes out: the resolver for host names (none: the system's, through Asio)
// and the proxy it tunnels through (none: straight to the address).
struct TcpVia {
    std::shared_ptr<SharedResolver> resolver;
    std::optional<ProxyTarget> proxy;
};

// The host's addresses on `port`: a literal as it is, else the resolver's (IPv4 first), all
// within `limit`.
asio::awaitable<Result<std::vector<SocketAddr>>> tcp_via_resolve(const TcpVia& via, std::string host,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds limit);

// Connects `sock` to the proxy and opens a tunnel to `to`: CONNECT, then the proxy's answer
// head, which must say 200 and be all it sent.
asio::awaitable<Status> proxy_tunnel(asio::ip::tcp::socket& sock, const ProxyTarget& proxy, SocketAddr to);

}  // namespace qv::relay
