#pragma once
// The request that opens a TCP connection through a stream exit: the first bytes of a
// bidirectional stream, before any byte of the connection it asks for.
//
//   version 1 | kind 1 | host length N (1..255) | host (N bytes of UTF-8) | port (u16, big-endian)

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qv::proto {

inline constexpr std::size_t connect_request_header_size = 3;

struct ConnectRequestError {
    enum class Kind : std::uint8_t { version, kind, host_length, host_encoding, body_length };
    Kind kind = Kind::version;
    std::uint8_t byte = 0;  // the version or kind byte read, for those two

    std::string text() const;
    Error to_error() const { return Error(text()); }
    friend bool operator==(const ConnectRequestError&, const ConnectRequestError&) = default;
};

struct ConnectRequest {
    std::string host;
    std::uint16_t port = 0;
    friend bool operator==(const ConnectRequest&, const ConnectRequest&) = default;
};

// The N + 5 request bytes; fails only when the host is empty or longer than 255 bytes.
std::expected<Bytes, ConnectRequestError> write_connect_request(std::string_view host, std::uint16_t port);

// Checks the 3 header bytes in order (version, kind, length) and gives the number of body
// bytes that follow them (N + 2). Fewer than 3 bytes (the stream ended) is a body length error.
std::expected<std::size_t, ConnectRequestError> read_connect_request_header(ByteView header);
// Decodes the body that followed a good header; it must hold exactly N + 2 bytes.
std::expected<ConnectRequest, ConnectRequestError> read_connect_request_body(ByteView header, ByteView body);

}  // namespace qv::proto
