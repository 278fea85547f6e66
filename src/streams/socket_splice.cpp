/*
 * Runs one coroutine for each direction under a single `&&`, each pumping from its reading socket
 * until that side ends. Both share one Directions, where a failing direction records its error
 * before it throws; the throw is what makes `&&` cancel the other. splice_both sets up the
 * sockets, waits for the pair, and turns whatever was thrown back into a Status. A direction
 * without a pipe runs copy, which ends and fails in the same ways as splice.
 */
#include "streams/socket_splice.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace qv::streams {
namespace {

using asio::ip::tcp;
// Errors come back as the first tuple element instead of being thrown, so the loops can tell an
// end of input from a failure.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);
// One splice moves at most a default pipe's worth (16 pages); larger pipes measured no faster.
constexpr std::size_t kSpliceChunk = 64 * 1024;
constexpr std::size_t kCopyBuffer = 8192;

class Pipe {
public:
    Pipe() {
        int fds[2];
        // On failure both descriptors stay -1, so open() is false and the destructor closes
        // nothing.
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) return;
        read_ = fds[0];
        write_ = fds[1];
    }
    ~Pipe() {
        if (read_ >= 0) ::close(read_);
        if (write_ >= 0) ::close(write_);
    }
    // A copy would close the same descriptors a second time, perhaps after the numbers had been
    // reused.
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    bool open() const { return read_ >= 0; }
    int read_end() const { return read_; }
    int write_end() const { return write_; }

private:
    int read_ = -1;
    int write_ = -1;
};

struct DirectionFailed : std::runtime_error {
    DirectionFailed() : std::runtime_error("relay direction failed") {}
};

// The first failure is kept and thrown, so that `&&` cancels the other direction.
class Directions {
public:
    [[noreturn]] void failed(std::string why) {
        // The direction cancelled afterwards fails as well, and its message must not replace the
        // cause.
        if (!first_) first_ = Error(std::move(why));
        throw DirectionFailed{};
    }
    [[noreturn]] void failed(const std::error_code& ec) { failed(ec.message()); }
    // Reads errno, so it has to be called before anything else can change it.
    [[noreturn]] void failed_errno() { failed(std::error_code(errno, std::system_category())); }
    void note(const std::system_error& e) {
        if (!first_) first_ = Error(e.code().message());
    }
    Status status() && {
        if (first_) return std::unexpected(std::move(*first_));
        return Status{};
    }

private:
    std::optional<Error> first_;
};

void shut_writing(tcp::socket& to) {
    // The error is dropped because a peer that has already gone can make this fail, while this
    // direction has still ended normally.
    asio::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> copy(tcp::socket& from, tcp::socket& to, Directions& d) {
    std::array<std::uint8_t, kCopyBuffer> buf;
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), kTuple);
        if (ec == asio::error::eof) {
            shut_writing(to);
            co_return;
        }
        if (ec) d.failed(ec);
        // async_write goes on until all n bytes are written, so the buffer is free for the next
        // read.
        auto [wec, w] = co_await asio::async_write(to, asio::buffer(buf.data(), n), kTuple);
        if (wec) d.failed(wec);
    }
}

// The pipe is empty before each read from `from`, so a read that would block means the socket
// has nothing; a write that would block means `to`'s send buffer is full.
asio::awaitable<void> splice(tcp::socket& from, tcp::socket& to, Directions& d) {
    Pipe pipe;
    if (!pipe.open()) {
        co_await copy(from, to, d);
        co_return;
    }
    constexpr unsigned kFlags = SPLICE_F_MOVE | SPLICE_F_NONBLOCK;
    for (;;) {
        const ssize_t in =
            ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, kSpliceChunk, kFlags);
        if (in == 0) {
            shut_writing(to);
            co_return;
        }
        if (in < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN) d.failed_errno();
            auto [ec] = co_await from.async_wait(tcp::socket::wait_read, kTuple);
            if (ec) d.failed(ec);
            continue;
        }
        // The pipe is drained before the next read: 65536 bytes in and 40000 out leave 25536
        // pending for another pass. With a full pipe the next read would report EAGAIN even though
        // the socket has data.
        for (auto pending = static_cast<std::size_t>(in); pending > 0;) {
            const ssize_t out =
                ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, pending, kFlags);
            if (out > 0) {
                pending -= static_cast<std::size_t>(out);
                continue;
            }
            if (out < 0 && errno == EINTR) continue;
            if (out < 0 && errno != EAGAIN) d.failed_errno();
            auto [ec] = co_await to.async_wait(tcp::socket::wait_write, kTuple);
            if (ec) d.failed(ec);
        }
    }
}

}  // namespace

asio::awaitable<Status> splice_both(tcp::socket& a, tcp::socket& b) {
    using namespace asio::experimental::awaitable_operators;
    Directions d;
    asio::error_code ec;
    // SPLICE_F_NONBLOCK covers only the pipe's side; a blocking socket could still hold up the
    // executor's thread.
    if (a.native_non_blocking(true, ec); ec) co_return fail("{}", ec.message());
    if (b.native_non_blocking(true, ec); ec) co_return fail("{}", ec.message());
    try {
        co_await (splice(a, b, d) && splice(b, a, d));
    } catch (const DirectionFailed&) {
    } catch (const asio::multiple_exceptions&) {
        // The cancelled direction failed too; the first failure is the one kept.
    } catch (const std::system_error& e) {
        d.note(e);
    }
    co_return std::move(d).status();
}

}  // namespace qv::streams
