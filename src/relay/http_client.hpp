#pragma once
// One HTTP request per connection, plain or over TLS, bounded in time (the whole exchange, name
// resolution included) and in size (the answer's head, and its body). The lookup client and the
// registrar's client share it. Redirects are never followed: a 3xx is an answer like any other.
// A TLS peer is always checked against `host` (its certificate chain and name; the name is the
// SNI too), also when `addresses` say where to reach it instead of the resolver.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "relay/proxy_tunnel.hpp"
#include "relay/stream.hpp"

namespace qv::relay {

struct HttpExchange {
    bool tls = false;
    std::string host;  // no brackets; the name checked and resolved
    std::uint16_t port = 0;
    std::string host_header;                      // for error texts
    std::vector<asio::ip::address> addresses;     // none: resolve `host`
    TcpVia via;                                   // the resolver for `host`, and the proxy
    std::shared_ptr<TlsClientCredentials> roots;  // none: the system's, loaded on first use
    std::string request;                          // the whole request, head and body
    std::size_t max_body = 0;
    std::chrono::milliseconds timeout{0};
    // The texts of the two bounds, for the errors: "the service's answer", "a record".
    std::string what = "the service's answer";
};

struct HttpAnswer {
    int status = 0;
    Bytes body;
};

// Whether a failure came before the answer's head was whole, or while its body was read.
struct HttpFailure {
    bool in_body = false;
    Error error;
};

asio::awaitable<std::expected<HttpAnswer, HttpFailure>> http_exchange(HttpExchange x);

}  // namespace qv::relay
