#pragma once
// Gossip services on loopback endpoints in one process: each knows the others' addresses and
// serves what its endpoint accepts; a subscribed node logs the events it reads.

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "gossip/gossip.hpp"
#include "p2p/support/harness.hpp"

namespace qv::gossip::testing {

// Short intervals, so that dials are retried and lists exchanged within a test.
inline Settings test_settings(std::size_t view = 5) {
    using namespace std::chrono_literals;
    Settings s;
    s.active_view_size = view;
    s.shuffle_interval = 200ms;
    s.neighbor_request_timeout = 2s;
    s.dial_retry = 20ms;
    s.dial_retry_max = 200ms;
    s.dial_timeout = 3s;
    return s;
}

inline TopicId topic_of(std::uint8_t n) {
    TopicId t{};
    t.fill(n);
    return t;
}

inline const TopicId kTopic = topic_of(0x42);

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Hands the connections the endpoint accepts to the service, while the service lives.
inline void serve(asio::io_context& io, std::shared_ptr<p2p::Endpoint> ep, std::weak_ptr<Gossip> service) {
    asio::co_spawn(
        io,
        [ep = std::move(ep), service = std::move(service)]() -> asio::awaitable<void> {
            for (;;) {
                auto in = co_await ep->accept();
                auto g = service.lock();
                if (!in || !g) co_return;
                (void)co_await g->handle_connection(in->connection);
            }
        },
        asio::detached);
}

// Waits until `pred` holds; false after `limit` (the test then fails on what it checks next).
template <class P>
asio::awaitable<bool> eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit * p2p::testing::time_scale();
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await p2p::testing::sleep_for(std::chrono::milliseconds(10));
    }
    co_return true;
}

struct Node {
    std::shared_ptr<p2p::Endpoint> ep;
    std::shared_ptr<Gossip> g;
    std::optional<Subscription> sub;  // when Mesh::subscribe made it
    std::vector<Event> log;
    bool ended = false;

    const p2p::NodeId& id() const { return ep->id(); }
    std::size_t count(const Bytes& content) const {
        return std::ranges::count_if(log, [&](const Event& e) {
            auto* r = std::get_if<Received>(&e);
            return r && r->content == content;
        });
    }
    std::size_t received_from(const p2p::NodeId& id) const {
        return std::ranges::count_if(log, [&](const Event& e) {
            auto* r = std::get_if<Received>(&e);
            return r && r->delivered_from == id;
        });
    }
    template <class E>
    std::size_t count_of(const p2p::NodeId& id) const {
        return std::ranges::count_if(log, [&](const Event& e) {
            auto* x = std::get_if<E>(&e);
            return x && x->id == id;
        });
    }
    std::vector<p2p::NodeId> neighbors() const {
        return sub ? sub->receiver.neighbors() : std::vector<p2p::NodeId>{};
    }
};

struct Mesh {
    asio::io_context& io;
    Settings settings;
    std::vector<std::shared_ptr<Node>> nodes;

    // A node of key `key`, known to the others and knowing them; nothing on failure.
    std::shared_ptr<Node> add(std::uint8_t key, std::optional<p2p::TransportSettings> transport = {}) {
        auto n = std::make_shared<Node>();
        p2p::EndpointConfig cfg{p2p::testing::key_from(key),
                                {},
                                0,
                                std::nullopt,
                                {alpn()},
                                transport.value_or(p2p::TransportSettings{}),
                                nullptr};
        cfg.bind.push_back(p2p::SocketAddr(asio::ip::address_v4::loopback(), 0));
        auto ep = p2p::Endpoint::bind(io.get_executor(), std::move(cfg));
        EXPECT_TRUE(ep) << (ep ? "" : ep.error().joined());
        if (!ep) return nullptr;
        n->ep = *ep;
        auto g = Gossip::create(n->ep, settings);
        EXPECT_TRUE(g) << (g ? "" : g.error().joined());
        if (!g) return nullptr;
        n->g = *g;
        for (auto& other : nodes) {
            other->ep->address_book().set(p2p::testing::addr_of(*n->ep));
            n->ep->address_book().set(p2p::testing::addr_of(*other->ep));
        }
        serve(io, n->ep, n->g);
        nodes.push_back(n);
        return n;
    }

    // Subscribes `n` and logs its events until they end.
    void subscribe(const std::shared_ptr<Node>& n, std::vector<p2p::NodeId> bootstrap,
                   TopicId topic = kTopic) {
        auto s = n->g->subscribe(topic, std::move(bootstrap));
        ASSERT_TRUE(s) << s.error().joined();
        n->sub.emplace(std::move(*s));
        n->ended = false;
        asio::co_spawn(
            io,
            [n]() -> asio::awaitable<void> {
                for (;;) {
                    auto e = co_await n->sub->receiver.next();
                    if (!e) break;
                    if (*e) n->log.push_back(std::move(**e));
                }
                n->ended = true;
            },
            asio::detached);
    }

    void close() {
        for (auto& n : nodes) {
            n->g->shutdown();
            n->ep->close();
        }
    }
};

}  // namespace qv::gossip::testing
