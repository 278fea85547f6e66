/*
 * Builds the signed text with which a device asks for a ticket, and reads and writes the body
 * inside it. sign_ticket_request fills a body, serializes it, signs those bytes and encodes the
 * result as base32. The body's writer and reader share one field order and must change together.
 */
#include "control/ticket_request.hpp"

#include "base/base32.hpp"

namespace qv::control {

void write_ticket_request_body(const TicketRequestBody& b, Bytes& out) {
    Encoder(out).array32(b.network).array32(b.node).string(b.registrar).varint(b.time);
}

Decoded<TicketRequestBody> read_ticket_request_body(Decoder& d) {
    TicketRequestBody b;
    auto network = d.array32();
    if (!network) return std::unexpected(network.error());
    b.network = *network;
    auto node = d.public_key();
    if (!node) return std::unexpected(node.error());
    b.node = *node;
    auto url = d.string();
    if (!url) return std::unexpected(url.error());
    b.registrar = std::move(*url);
    auto time = d.u64();
    if (!time) return std::unexpected(time.error());
    b.time = *time;
    return b;
}

RecordResult<std::string> sign_ticket_request(const crypto::SecretKey& identity, const NetworkId& network,
                                              std::string_view registrar_url, std::int64_t time_secs) {
    if (registrar_url.empty() || registrar_url.size() > registrar_url_max)
        return std::unexpected(RecordError::invalid("a registrar's URL of 1 to 256 bytes"));
    // The node is taken from the signing key itself, so the body cannot name a different one.
    TicketRequestBody body{network, identity.public_key(), std::string(registrar_url),
                           time_secs < 0 ? 0 : static_cast<std::uint64_t>(time_secs)};
    Bytes bytes;
    write_ticket_request_body(body, bytes);
    // Two 32-byte keys and a 256-byte URL take 320 bytes, leaving 16 for everything else.
    if (bytes.size() > ticket_request_body_max) return std::unexpected(RecordError::length());
    return base32_encode(sign_record(identity, ticket_request_context, bytes));
}

}  // namespace qv::control
