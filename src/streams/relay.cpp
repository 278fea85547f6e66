#include "streams/relay.hpp"

#include <memory>
#include <optional>
#include <stdexcept>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace qv::streams {
namespace {

// Each direction reads in bursts of up to 64 KiB (a quarter of the CPU per byte that 8 KiB reads
// cost) into a buffer it holds only while bytes flow: it waits for the next bytes with none, so
// an idle relay costs little more than its two sockets.
constexpr std::size_t kBurst = 64 * 1024;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Thrown by a direction that failed, so that the other one is cancelled; the error is kept aside.
struct DirectionFailed : std::runtime_error {
    DirectionFailed() : std::runtime_error("relay direction failed") {}
};

}  // namespace

asio::awaitable<Status> stream_read_exact(p2p::Stream& stream, std::span<std::uint8_t> buf) {
    while (!buf.empty()) {
        auto n = co_await stream.read(buf);
        if (!n) co_return std::unexpected(std::move(n).error());
        if (*n == 0) co_return fail("the stream ended early");
        buf = buf.subspan(*n);
    }
    co_return Status{};
}

asio::awaitable<Result<Carried>> relay_socket_stream(asio::ip::tcp::socket& socket, p2p::Stream& stream) {
    using namespace asio::experimental::awaitable_operators;
    Carried carried;
    std::optional<Error> first;
    auto failed = [&](Error e) -> DirectionFailed {
        if (!first) first = std::move(e);
        return DirectionFailed{};
    };
    // Named, so that the closures outlive the coroutines that run in them.
    auto into_stream = [&]() -> asio::awaitable<void> {
        // Reads what the socket holds without the reactor, and waits on it only once drained.
        asio::error_code ec;
        socket.non_blocking(true, ec);
        if (ec) throw failed(Error(ec.message()));
        std::unique_ptr<std::uint8_t[]> buf;
        for (;;) {
            if (!buf) buf = std::make_unique_for_overwrite<std::uint8_t[]>(kBurst);
            const std::size_t n = socket.read_some(asio::buffer(buf.get(), kBurst), ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again) {
                buf.reset();
                auto [waited] = co_await socket.async_wait(asio::ip::tcp::socket::wait_read, kTuple);
                if (waited) throw failed(Error(waited.message()));
                continue;
            }
            if (ec == asio::error::eof) {
                if (auto f = stream.finish(); !f) throw failed(std::move(f).error());
                co_return;
            }
            if (ec) throw failed(Error(ec.message()));
            if (auto w = co_await stream.write(ByteView(buf.get(), n)); !w)
                throw failed(std::move(w).error());
            carried.to_stream += n;
            // The other relays and the connection's sending run on this thread too.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    };
    auto into_socket = [&]() -> asio::awaitable<void> {
        std::unique_ptr<std::uint8_t[]> buf;
        for (;;) {
            if (!buf) {
                co_await stream.readable();
                buf = std::make_unique_for_overwrite<std::uint8_t[]>(kBurst);
            }
            auto n = co_await stream.read(std::span(buf.get(), kBurst));
            if (!n) throw failed(std::move(n).error());
            if (*n == 0) {
                asio::error_code ec;
                socket.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
                if (ec) throw failed(Error(ec.message()));
                co_return;
            }
            auto [ec, written] = co_await asio::async_write(socket, asio::buffer(buf.get(), *n), kTuple);
            if (ec) throw failed(Error(ec.message()));
            carried.to_socket += written;
            if (*n < kBurst) buf.reset();
        }
    };
    try {
        auto up = into_stream();
        auto down = into_socket();
        co_await (std::move(up) && std::move(down));
    } catch (const DirectionFailed&) {
    } catch (const asio::multiple_exceptions&) {
        // The cancelled direction failed too; the first failure is the one kept.
    } catch (const std::system_error& e) {
        // A direction cancelled while the other failed, or the relay's own cancellation.
        if (!first) first = Error(e.code().message());
    }
    if (first) {
        // Neither side is left waiting for bytes that will not come.
        stream.reset(0);
        stream.stop(0);
        asio::error_code ignored;
        socket.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        co_return std::unexpected(std::move(*first));
    }
    co_return carried;
}

}  // namespace qv::streams
