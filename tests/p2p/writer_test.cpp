// The write loop of a connection, between two endpoints on loopback.

#include <gtest/gtest.h>

#include "p2p/detail/impl.hpp"
#include "p2p/support/harness.hpp"

namespace qv::p2p::testing {
namespace {

const std::vector<std::string> kLabels{"test/1"};

// A datagram queued while the path carried bigger packets than it does now (a move to another
// path starts its packet size over) fits no packet: the library refuses it without an error
// at every write. It is lost, and the datagrams queued behind it go.
TEST(EndpointWriter, ADatagramTooBigForThePathIsLostAndTheQueueGoesOn) {
    for (const std::size_t ahead : {0, 1, 3}) {
        SCOPED_TRACE(::testing::Message() << ahead << " small datagrams ahead of it");
        run_async(
            [&](asio::io_context& io) -> asio::awaitable<void> {
                auto a = loopback_endpoint(io, 1, kLabels);
                auto b = loopback_endpoint(io, 2, kLabels);
                CO_REQUIRE(a && b);
                auto dialled = co_await b->connect(addr_of(*a), label("test/1"));
                CO_REQUIRE(dialled);
                auto in = co_await a->accept();
                CO_REQUIRE(in);
                Connection& conn = **dialled;
                auto impl = detail::conn_impl_of(conn);

                std::vector<std::uint64_t> small;
                for (std::size_t i = 0; i < ahead; ++i)
                    small.push_back(conn.send_datagram(Bytes(100, 1)).value());
                // As big as the largest UDP payload sent: no packet carries it, though the
                // peer's frame limit allows it.
                const std::size_t stale = ngtcp2_conn_get_max_tx_udp_payload_size(impl->conn);
                const std::uint64_t big =
                    impl->dgram_out.push(proto::PacketBuffer::copy_of(Bytes(stale, 2))).id;
                small.push_back(conn.send_datagram(Bytes(100, 3)).value());

                for (std::size_t i = 0; i < small.size(); ++i) {
                    auto d = co_await in->connection->read_datagram();
                    CO_REQUIRE(d.has_value());
                    EXPECT_EQ(d->size(), 100u);
                }
                EXPECT_EQ(co_await conn.datagram_fate(big), DatagramFate::lost);
                for (auto id : small) EXPECT_EQ(co_await conn.datagram_fate(id), DatagramFate::acked);
                EXPECT_EQ(conn.queued_datagrams(), 0u);
                a->close();
                b->close();
            },
            std::chrono::seconds(5));
    }
}

}  // namespace
}  // namespace qv::p2p::testing
