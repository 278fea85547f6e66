#pragma once
// The registrar's HTTPS client: one signed POST of the device's ticket request, and the answer
// classified. TLS always checks the chain and the URL's host name, also where `[endpoint] hosts`
// pins the name's addresses (the name is the SNI too); https only; a redirect is an answer, never
// followed, so the signed request goes nowhere else; the body is read up to a bound, past which
// the ask fails; the whole exchange is limited in time. No socket mark: the registrar is reached
// through the device's routers.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/address.hpp>

#include "base/error.hpp"
#include "control/ticket.hpp"
#include "control/types.hpp"
#include "crypto/ed25519.hpp"
#include "daemon/config/config.hpp"
#include "relay/stream.hpp"

namespace qv::daemon::customer {

inline constexpr std::size_t kRegistrarBodyLimit = 64 * 1024;
inline constexpr std::chrono::milliseconds kRegistrarTimeout{30'000};

struct RegistrarClient {
    std::shared_ptr<relay::TlsClientCredentials> roots;
    std::string host;  // checked against the certificate; the URL's host without trailing dots
    std::uint16_t port = 443;
    std::string host_header;
    std::vector<asio::ip::address> addresses;  // from [endpoint] hosts; none: resolve `host`
    std::string target;                        // the request's path: the URL's, then "/ticket"
    std::chrono::milliseconds timeout = kRegistrarTimeout;
    std::size_t max_body = kRegistrarBodyLimit;
};

// The client for `registrar` (the URL text as configured) with the system's roots plus the
// configuration's extra_ca_roots, and the name's pinned addresses.
Result<RegistrarClient> registrar_client_make(const config::Config& config, const std::string& registrar);

struct AskOutcome {
    enum class Kind : std::uint8_t { ticket, refused, not_now, failed };
    Kind kind = Kind::failed;
    std::string text;  // the ticket's text, or the reason
    std::optional<control::AccessTicket> ticket;
};

// The first line of an answer's body: up to the first line feed, a carriage return before it
// dropped, decoded lossily, trimmed of white space.
std::string answer_line(ByteView body);

// What a whole answer means.
AskOutcome classify_answer(int status, ByteView body);

// The request's body: "request=" and the signed ticket request.
Result<std::string> ticket_request_form(const crypto::SecretKey& key, const control::NetworkId& network,
                                        const std::string& registrar, std::uint64_t now_secs);

// One ask: sign, POST, classify.
asio::awaitable<AskOutcome> registrar_ask(const RegistrarClient& client, const crypto::SecretKey& key,
                                          const control::NetworkId& network, const std::string& registrar,
                                          std::uint64_t now_secs);

}  // namespace qv::daemon::customer
