#pragma once
// Tools for tests of a listener under hostile traffic: endpoints whose internals the test can
// reach, and genuine first packets of dials captured on their way, to replay from elsewhere.

#include <asio/use_awaitable.hpp>

#include "p2p/detail/impl.hpp"
#include "p2p/support/harness.hpp"

namespace qv::p2p::testing {

// An endpoint on loopback (IPv4 unless `v6`) with its internals; `Endpoint(impl)` gives its
// public face.
inline std::shared_ptr<detail::EndpointImpl> loopback_impl(asio::io_context& io, std::uint8_t key,
                                                           const std::vector<std::string>& alpns,
                                                           std::uint16_t port = 0, bool v6 = false) {
    EndpointConfig cfg{key_from(key), {}, 0, std::nullopt, {}, {}, {}};
    if (v6) cfg.bind.emplace_back(asio::ip::address_v6::loopback(), port);
    else cfg.bind.emplace_back(asio::ip::address_v4::loopback(), port);
    for (auto& a : alpns) cfg.alpns.push_back(label(a));
    auto impl = std::make_shared<detail::EndpointImpl>(io.get_executor(), std::move(cfg));
    auto st = impl->start();
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().joined());
    return st ? impl : nullptr;
}

// Starts a dial of `to` from `from` offering `alpns` (none at all when empty) towards `via`,
// bypassing the checks of Endpoint::connect. The attempt's first packet goes out at once.
inline std::shared_ptr<detail::ConnImpl> raw_dial(const std::shared_ptr<detail::EndpointImpl>& from,
                                                  const NodeId& to, const SocketAddr& via,
                                                  const std::vector<Bytes>& alpns) {
    auto c = std::make_shared<detail::ConnImpl>(from, from->sockets.front().get(), false);
    auto st = c->init_client(to, via, alpns, TransportSettings{}, std::chrono::seconds(10));
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().joined());
    if (!st) return nullptr;
    c->write();
    return c;
}

// The first packets of `n` dials of `to` from `from`, caught by `relay` and never answered.
inline asio::awaitable<std::vector<Bytes>> genuine_first_packets(
    const std::shared_ptr<detail::EndpointImpl>& from, const NodeId& to, asio::ip::udp::socket& relay,
    std::size_t n) {
    std::vector<Bytes> out;
    std::array<std::uint8_t, 2048> buf;
    for (std::size_t i = 0; i < n; ++i) {
        auto c = raw_dial(from, to, relay.local_endpoint(), {label("test/1")});
        if (!c) break;
        SocketAddr sender;
        auto len = co_await relay.async_receive_from(asio::buffer(buf), sender, asio::use_awaitable);
        out.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
        c->destroy();  // gone without a word, as a spoofed source is
    }
    co_return out;
}

// The endpoint stops as a crashed process does: its connections and sockets are gone and
// its peers hear nothing.
inline void vanish(detail::EndpointImpl& ep) {
    std::vector<std::shared_ptr<detail::ConnImpl>> all;
    for (auto& [k, c] : ep.by_cid) all.push_back(c);
    for (auto& c : all) c->destroy();
    ep.closed = true;
    for (auto& s : ep.sockets) s->close();
}

}  // namespace qv::p2p::testing
