#pragma once
// The client side of a lookup service (relay/lookup_store.hpp): one HTTP/1.1 request per
// connection, over TLS for an https URL, bounded in time (the whole exchange, name resolution
// included) and in size (the answer's head and body).
//
// Why plain HTTP/1.1 on the relay's own streams, not libcurl: the service lives on the relay's
// listener, which already speaks TLS over TCP and reads bounded HTTP heads; the endpoint's lookups
// run on its executor and must not block it, and libcurl would need its multi interface wired
// into Asio (or a thread per request) for two fixed requests, a PUT and a GET of at most 1 KiB.
// The stream code, the TLS roots (extra_ca_roots) and the URL rules are then the relays' own.

#include <chrono>
#include <memory>
#include <optional>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "relay/client.hpp"
#include "relay/lookup_record.hpp"
#include "relay/stream.hpp"

namespace qv::relay {

// Stores this node's signed record (its wire bytes) at the service; the error carries the
// service's reason when it refuses. `via`: how the TCP reaches the service (the daemon's own
// resolver and proxy, outside an overlay that carries everything else).
asio::awaitable<Status> lookup_publish(RelayTarget service, Bytes record,
                                       std::shared_ptr<TlsClientCredentials> tls,
                                       std::chrono::milliseconds timeout, TcpVia via = {});

// Node `id`'s record at the service, checked (form, signature under `id`, freshness); none when
// the service holds none. A record that does not check out is an error, never a result.
asio::awaitable<Result<std::optional<AddressRecord>>> lookup_fetch(RelayTarget service, crypto::PublicKey id,
                                                                   std::shared_ptr<TlsClientCredentials> tls,
                                                                   std::chrono::milliseconds timeout,
                                                                   TcpVia via = {});

}  // namespace qv::relay
