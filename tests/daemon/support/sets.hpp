#pragma once
// What the set keeper's and fetcher's tests share: a gate that lends and replaces its router,
// counts what it is asked to do and fails the sets' table on demand, real sets with their true
// hashes, routers' endpoints on loopback that serve sets, and a folder that removes itself.

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "blobs/blobs.hpp"
#include "control/prefix_set.hpp"
#include "daemon/access/router.hpp"
#include "daemon/sets/keeper.hpp"
#include "daemon/sets/server.hpp"
#include "daemon/support/access.hpp"
#include "p2p/support/harness.hpp"

namespace qv::daemon::sets::test {

using access::test::Id;
using access::test::Member;
using access::test::P;
using access::test::state_of;
using p2p::testing::addr_of;
using p2p::testing::loopback_endpoint;
using p2p::testing::run_async;
using p2p::testing::sleep_for;

// A set with the hash of its canonical text.
inline access::Set RealSet(std::string name, std::initializer_list<std::string_view> prefixes) {
    std::string text;
    for (auto p : prefixes) text += std::string(p) + "\n";
    auto parsed = control::prefix_set_parse(text).value();
    return access::Set{std::move(name), parsed.prefixes, parsed.hash};
}

inline std::string text_of(const access::Set& s) {
    return control::prefix_set_text(std::span<const IpPrefix>(s.prefixes.begin(), s.prefixes.end()));
}

class FakeGate final : public SetsGate {
public:
    explicit FakeGate(std::shared_ptr<const access::Router> router) : router_(std::move(router)) {}
    std::shared_ptr<const access::Router> router() const override { return router_; }
    Status update_sets_table(const access::Router&) override {
        ++tables;
        if (fail_table) return fail("loading the sets' table 10: Operation not permitted (os error 1)");
        return {};
    }
    void install(std::shared_ptr<const access::Router> next) override {
        router_ = std::move(next);
        ++installs;
    }
    void apply_and_compute() override { ++applies; }

    bool fail_table = false;
    int tables = 0, installs = 0, applies = 0;

private:
    std::shared_ptr<const access::Router> router_;
};

// A written-mode router with these configured and held sets.
inline std::shared_ptr<const access::Router> written_router(std::vector<access::Set> sets,
                                                            std::vector<access::Set> held = {}) {
    auto r = access::router_new({}, std::move(sets), 1, 2, 10).value();
    r.held = std::move(held);
    return std::make_shared<const access::Router>(std::move(r));
}

inline std::shared_ptr<const access::Router> computed_router(std::vector<access::Set> sets) {
    return std::make_shared<const access::Router>(
        access::router_new_computed(std::move(sets), 1, 2, 10).value());
}

// Serves every connection the endpoint accepts from the slot's set server.
inline asio::awaitable<void> serve_loop(std::shared_ptr<p2p::Endpoint> ep,
                                        std::shared_ptr<SetServerSlot> slot) {
    const auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto in = co_await ep->accept();
        if (!in) co_return;
        asio::co_spawn(ex, sets_serve_connection(slot, in->connection), asio::detached);
    }
}

// A loopback endpoint that speaks the blob label.
inline std::shared_ptr<p2p::Endpoint> blobs_endpoint(asio::io_context& io, std::uint8_t key) {
    return loopback_endpoint(io, key, {std::string(blobs::kLabel)});
}

// A router's endpoint: it serves every connection it accepts from its slot's set server.
struct SetsEndpoint {
    std::shared_ptr<p2p::Endpoint> ep;
    std::shared_ptr<SetServerSlot> slot = std::make_shared<SetServerSlot>();
    SetsEndpoint(asio::io_context& io, std::uint8_t key) : ep(blobs_endpoint(io, key)) {
        asio::co_spawn(io, serve_loop(ep, slot), asio::detached);
    }
};

// A connection from `from` to `to` with the blob label.
inline asio::awaitable<Result<std::shared_ptr<p2p::Connection>>> blobs_dial(p2p::Endpoint& from,
                                                                            const p2p::Endpoint& to) {
    auto addr = addr_of(to);
    co_return co_await from.connect(addr, Bytes(blobs::kLabel.begin(), blobs::kLabel.end()));
}

// A temporary folder, removed with everything in it.
struct TempDir {
    TempDir() {
        char name[] = "/tmp/qv-sets.XXXXXX";
        EXPECT_NE(::mkdtemp(name), nullptr);
        path = name;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path path;
};

}  // namespace qv::daemon::sets::test
