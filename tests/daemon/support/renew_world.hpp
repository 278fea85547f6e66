#pragma once
// A world for the renewal whose clock stands still except where a wait moves it to its deadline
// (or to a wake-up the test placed before it), whose router and answers the test sets, and which
// records every ask and every set of routers put into force; and the tickets the tests hand it.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "control/ticket.hpp"
#include "daemon/customer/renew.hpp"
#include "daemon/support/customer.hpp"

namespace qv::daemon::test {

using customer::AskOutcome;
using customer::RenewWorld;

inline control::TicketRouter router(std::string name, std::uint8_t n) {
    control::TicketRouter r;
    r.name = std::move(name);
    r.id = key_of(n).public_key();
    return r;
}

inline control::AccessTicket ticket_with(std::vector<control::TicketRouter> routers) {
    control::AccessTicket t;
    t.network = key_of(70).public_key();
    t.ipv4 = IpPrefix::parse("10.75.0.2/16");
    t.routers = std::move(routers);
    return t;
}

inline AskOutcome ticket_outcome(const control::AccessTicket& t) {
    return {AskOutcome::Kind::ticket, control::access_ticket_to_text(t), t};
}

// The clock stands still except where a wait moves it; every ask is recorded with its time.
struct FakeWorld final : RenewWorld {
    Instant t = Instant(std::chrono::hours(1000));
    std::uint64_t wall = 1'800'000'000'000;
    std::optional<std::string> router = "r1";
    std::vector<AskOutcome> answers;         // in order; then failures
    std::vector<std::chrono::seconds> asks;  // since t0
    Instant t0 = t;
    std::optional<Instant> wake_at;  // a wake-up before the deadline
    int carried_waits = 0;
    std::optional<std::string> router_after_carried = "r1";
    std::vector<std::vector<std::string>> in_force;
    std::size_t max_asks = 0;
    asio::io_context* io = nullptr;

    Instant now() const override { return t; }
    std::uint64_t wall_ms() const override { return wall; }
    void move_to(Instant to) {
        if (to <= t) return;
        wall +=
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(to - t).count());
        t = to;
    }
    asio::awaitable<bool> wait_wake(gate::Renew&, Instant deadline) override {
        if (asks.size() >= max_asks) {
            io->stop();
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
        if (wake_at && *wake_at < deadline) {
            move_to(*wake_at);
            wake_at.reset();
            co_return true;
        }
        move_to(deadline);
        co_return false;
    }
    asio::awaitable<void> wait_carried(gate::Renew&) override {
        ++carried_waits;
        router = router_after_carried;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    std::optional<std::string> current_router() override { return router; }
    asio::awaitable<AskOutcome> ask(std::uint64_t) override {
        asks.push_back(std::chrono::duration_cast<std::chrono::seconds>(t - t0));
        if (asks.size() <= answers.size()) co_return answers[asks.size() - 1];
        co_return AskOutcome{AskOutcome::Kind::failed, "connecting to registrar.test: Connection refused",
                             std::nullopt};
    }
    void put_in_force(const std::vector<config::AccessRouter>& routers) override {
        std::vector<std::string> names;
        for (const auto& r : routers) names.push_back(r.name);
        in_force.push_back(names);
    }
};

}  // namespace qv::daemon::test
