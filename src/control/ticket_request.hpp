#pragma once
// Ticket requests: a customer device asks its registrar for a new access ticket with a record
// signed by its own identity key, naming the network, itself, the registrar and the time.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "control/encoding.hpp"
#include "control/record.hpp"
#include "control/types.hpp"
#include "crypto/ed25519.hpp"

namespace qv::control {

inline constexpr std::size_t registrar_url_max = 256;
inline constexpr std::size_t ticket_request_body_max = 336;

struct TicketRequestBody {
    NetworkId network{};
    NodeId node{};           // the public half of the key that signs
    std::string registrar;   // the registrar's URL exactly as configured
    std::uint64_t time = 0;  // whole seconds since the Unix epoch
    friend bool operator==(const TicketRequestBody&, const TicketRequestBody&) = default;
};

void write_ticket_request_body(const TicketRequestBody& b, Bytes& out);
Decoded<TicketRequestBody> read_ticket_request_body(Decoder& d);

// The request's text: base32 (lower case, no padding) of signature and body. `time_secs` is the
// wall clock in seconds; a clock before 1970 signs time 0.
RecordResult<std::string> sign_ticket_request(const crypto::SecretKey& identity, const NetworkId& network,
                                              std::string_view registrar_url, std::int64_t time_secs);

}  // namespace qv::control
