// DNS over TCP's framing reader on arbitrary streams, as a hostile asker would send them: the
// messages it reads, framed again, are the bytes they came from; what is left when it stops is
// nothing or a part of one prefix (the end of the messages), or a part of one message ("early
// eof").

#include <cstdint>
#include <cstdlib>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/local/connect_pair.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "dns/framing.hpp"

using namespace qv;
using namespace qv::dns;

namespace {

asio::awaitable<void> write_all(asio::local::stream_protocol::socket& s, ByteView in) {
    co_await asio::async_write(s, asio::buffer(in.data(), in.size()), asio::use_awaitable);
    s.close();
}

asio::awaitable<void> read_all(asio::local::stream_protocol::socket& s, ByteView in) {
    std::size_t at = 0;
    for (;;) {
        auto m = co_await dns_tcp_read_message(s);
        if (!m) {
            if (m.error().joined() != "early eof" || in.size() - at < 2) std::abort();
            co_return;
        }
        if (!*m) {
            if (in.size() - at > 1) std::abort();
            co_return;
        }
        const Bytes& got = **m;
        if (at + 2 + got.size() > in.size()) std::abort();
        if (static_cast<std::size_t>(in[at] << 8 | in[at + 1]) != got.size()) std::abort();
        if (!std::equal(got.begin(), got.end(), in.begin() + static_cast<std::ptrdiff_t>(at + 2)))
            std::abort();
        at += 2 + got.size();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView in(data, size);
    asio::io_context io;
    asio::local::stream_protocol::socket a(io), b(io);
    asio::local::connect_pair(a, b);
    asio::co_spawn(io, write_all(a, in), asio::detached);
    asio::co_spawn(io, read_all(b, in), asio::detached);
    io.run();
    return 0;
}
