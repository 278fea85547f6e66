/*
 * Builds and decodes the request that opens a TCP connection over a stream. A reader takes the 3
 * header bytes first and passes them to read_connect_request_header() to learn how many bytes to
 * read next, then gives both parts to read_connect_request_body(). Failures come back as a
 * ConnectRequestError value, which text() turns into a message.
 */
#include "proto/connect_request.hpp"

#include <fmt/format.h>

#include "base/endian.hpp"
#include "base/text.hpp"

namespace qv::proto {

std::string ConnectRequestError::text() const {
    switch (kind) {
    case Kind::version: return fmt::format("unknown request version {}", byte);
    case Kind::kind: return fmt::format("unknown request kind {}", byte);
    case Kind::host_length: return "the host is empty or longer than 255 bytes";
    case Kind::host_encoding: return "the host is not UTF-8";
    case Kind::body_length: return "the request's body has the wrong length";
    }
    return "the request is malformed";
}

std::expected<Bytes, ConnectRequestError> write_connect_request(std::string_view host, std::uint16_t port) {
    // The upper bound keeps the length within its single byte. UTF-8 is not checked here, only on
    // reading.
    if (host.empty() || host.size() > 255)
        return std::unexpected(ConnectRequestError{ConnectRequestError::Kind::host_length});
    // Host "ab" with port 443 becomes 01 01 02 61 62 01 BB: 7 bytes, the host's 2 plus 5.
    Bytes out;
    out.reserve(host.size() + 5);
    out.push_back(1);
    out.push_back(1);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    append(out, as_bytes(host));
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    return out;
}

std::expected<std::size_t, ConnectRequestError> read_connect_request_header(ByteView h) {
    using K = ConnectRequestError::Kind;
    if (h.size() != connect_request_header_size) return std::unexpected(ConnectRequestError{K::body_length});
    if (h[0] != 1) return std::unexpected(ConnectRequestError{K::version, h[0]});
    if (h[1] != 1) return std::unexpected(ConnectRequestError{K::kind, h[1]});
    if (h[2] == 0) return std::unexpected(ConnectRequestError{K::host_length});
    return std::size_t{h[2]} + 2;
}

std::expected<ConnectRequest, ConnectRequestError> read_connect_request_body(ByteView header, ByteView body) {
    using K = ConnectRequestError::Kind;
    // The header is checked again, so the body's length rests on no earlier call.
    auto want = read_connect_request_header(header);
    if (!want) return std::unexpected(want.error());
    if (body.size() != *want) return std::unexpected(ConnectRequestError{K::body_length});
    // The header check refused N = 0 and the body holds exactly N + 2 bytes, so the two port bytes
    // at n are in range.
    const std::size_t n = *want - 2;
    const std::string_view host = as_chars(body.first(n));
    if (!is_utf8(host)) return std::unexpected(ConnectRequestError{K::host_encoding});
    return ConnectRequest{std::string(host), load_be16(&body[n])};
}

}  // namespace qv::proto
