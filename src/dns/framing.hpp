#pragma once
// DNS over TCP: each message behind a two-byte big-endian length. A stream that ends before a
// whole length prefix has ended its messages; one that ends inside a message is "early eof".

#include <array>
#include <cstdint>
#include <optional>

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qv::dns {

inline constexpr std::size_t kTcpMessageMax = 65535;

Error stream_error(const asio::error_code& ec);

// A message, or none when the messages have ended.
template <class Stream>
asio::awaitable<Result<std::optional<Bytes>>> dns_tcp_read_message(Stream& stream) {
    std::array<std::uint8_t, 2> prefix{};
    auto [ec, got] = co_await asio::async_read(stream, asio::buffer(prefix),
                                               asio::experimental::as_tuple(asio::use_awaitable));
    if (ec == asio::error::eof) co_return std::optional<Bytes>{};
    if (ec) co_return std::unexpected(stream_error(ec));
    Bytes message(static_cast<std::size_t>(prefix[0] << 8 | prefix[1]));
    if (!message.empty()) {
        auto [ec2, n] = co_await asio::async_read(stream, asio::buffer(message),
                                                  asio::experimental::as_tuple(asio::use_awaitable));
        if (ec2 == asio::error::eof) co_return std::unexpected(Error("early eof"));
        if (ec2) co_return std::unexpected(stream_error(ec2));
    }
    co_return std::optional<Bytes>(std::move(message));
}

template <class Stream>
asio::awaitable<Status> dns_tcp_write_message(Stream& stream, ByteView message) {
    if (message.size() > kTcpMessageMax)
        co_return std::unexpected(Error("a message longer than TCP's DNS takes"));
    Bytes framed;
    framed.reserve(message.size() + 2);
    framed.push_back(static_cast<std::uint8_t>(message.size() >> 8));
    framed.push_back(static_cast<std::uint8_t>(message.size()));
    framed.insert(framed.end(), message.begin(), message.end());
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(framed),
                                              asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(stream_error(ec));
    co_return Status{};
}

}  // namespace qv::dns
