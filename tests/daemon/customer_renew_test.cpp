// The renewal's schedule on a hand-moved clock, and what a registrar's ticket changes: a world
// whose waits move the clock to their deadline at once, whose router and answers the test sets.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/file.hpp"
#include "control/ticket.hpp"
#include "daemon/customer/kept_ticket.hpp"
#include "daemon/customer/renew.hpp"
#include "daemon/customer/targets.hpp"
#include "daemon/support/customer.hpp"
#include "daemon/support/renew_world.hpp"
#include "daemon/support/stderr_capture.hpp"

namespace qv::daemon::customer {
namespace {

using namespace std::chrono_literals;
using K = AskOutcome::Kind;

using test::key_of;

using test::FakeWorld;
using test::router;
using test::ticket_outcome;
using test::ticket_with;

struct Renewing {
    std::shared_ptr<FakeWorld> world = std::make_shared<FakeWorld>();
    std::shared_ptr<gate::Renew> renew = std::make_shared<gate::Renew>();
    test::TempFolder folder;
    RenewContext ctx;

    Renewing() {
        ctx.registrar = "https://registrar.test/";
        ctx.configured = *routers_from_ticket({router("r1", 1)});
        ctx.in_force = ctx.configured;
        ctx.ticket_path = folder.dir / "access.ticket";
        ctx.renew = renew;
        ctx.network = ticket_with({}).network;
        ctx.ipv4 = IpPrefix::parse("10.75.0.2/16");
        ctx.world = world;
    }
    // Runs the loop until `asks` asks were made and it waits again.
    void until(std::size_t asks) {
        asio::io_context io;
        world->io = &io;
        world->max_asks = asks;
        asio::co_spawn(io, renew_loop_run(ctx), asio::detached);
        io.run();
    }
};

std::vector<std::chrono::seconds> secs(std::initializer_list<long> s) {
    std::vector<std::chrono::seconds> out;
    for (long v : s) out.emplace_back(v);
    return out;
}

TEST(Renewal, FailuresBackOffFromAnHourToADay) {
    testing::CapturedLog log("quorvanetd::renew=debug");
    Renewing run;
    run.ctx.age = 2 * 24h;  // due at once
    run.until(8);
    // 0, then +1 h, +2 h, +4 h, +8 h, +16 h, +24 h, +24 h.
    EXPECT_EQ(run.world->asks, secs({0, 3600, 10800, 25200, 54000, 111600, 198000, 284400}));
    const auto records = log.records();
    std::size_t infos = 0, debugs = 0;
    for (const auto& r : records) {
        if (r.find("asking the registrar for a ticket failed: ") != std::string::npos) {
            ++infos;
            EXPECT_NE(r.find("; again in 60 min"), std::string::npos) << r;
            EXPECT_EQ(r.rfind("INFO", 0), 0u) << r;
        }
        if (r.find("asking the registrar for a ticket failed again: ") != std::string::npos) ++debugs;
    }
    EXPECT_EQ(infos, 1u);
    EXPECT_EQ(debugs, 7u);
    const auto s = run.renew->status;
    ASSERT_TRUE(s.failed);
    EXPECT_EQ(s.failed->second, "connecting to registrar.test: Connection refused");
}

TEST(Renewal, RefusalsWaitADayAndA429AnHour) {
    Renewing run;
    run.world->answers = {{K::not_now, "later", std::nullopt},
                          {K::refused, "", std::nullopt},
                          {K::refused, "no", std::nullopt}};
    run.until(3);
    ASSERT_EQ(run.world->asks.size(), 3u);
    EXPECT_EQ(run.world->asks[0], 86400s) << "a fresh configuration: a day after it was written";
    EXPECT_EQ(run.world->asks[1] - run.world->asks[0], 3600s) << "a 429: exactly an hour";
    const auto gap = run.world->asks[2] - run.world->asks[1];
    EXPECT_GE(gap, 72000s);
    EXPECT_LE(gap, 100800s);
    EXPECT_EQ(run.renew->status.refused, "no");
}

TEST(Renewal, AKeptTicketOfYesterdayIsAskedForAfterTheRestOfTheDay) {
    Renewing run;
    run.ctx.age = 23h;
    run.until(1);
    EXPECT_EQ(run.world->asks, secs({3600}));
}

TEST(Renewal, AWakeSoonAfterAnAskIsIgnoredAndALaterOneAsks) {
    testing::CapturedLog log("quorvanetd::renew=debug");
    Renewing run;
    run.ctx.age = 2 * 24h;
    run.world->answers = {{K::not_now, "", std::nullopt}};
    run.world->wake_at = run.world->t + 10min;
    run.until(2);
    EXPECT_EQ(run.world->asks, secs({0, 3600})) << "the wake 10 min after the ask changed nothing";
    Renewing later;
    later.ctx.age = 2 * 24h;
    later.world->answers = {{K::refused, "", std::nullopt}};
    later.world->wake_at = later.world->t + 2h;
    later.until(2);
    EXPECT_EQ(later.world->asks, secs({0, 7200}));
    EXPECT_NE(log.text().find("a router held has been out for the window: asking the registrar"),
              std::string::npos);
}

TEST(Renewal, NothingIsSentWithoutARouter) {
    Renewing run;
    run.ctx.age = 2 * 24h;
    run.world->router = std::nullopt;
    run.world->answers = {{K::not_now, "", std::nullopt}};
    run.until(1);
    EXPECT_EQ(run.world->carried_waits, 1);
    EXPECT_EQ(run.world->asks.size(), 1u) << "asked once carried";
    EXPECT_FALSE(run.renew->status.waiting);

    Renewing never;
    never.ctx.age = 2 * 24h;
    never.world->router = std::nullopt;
    never.world->router_after_carried = std::nullopt;
    asio::io_context io;
    never.world->io = &io;
    never.world->max_asks = 1;
    asio::co_spawn(io, renew_loop_run(never.ctx), asio::detached);
    for (int i = 0; i < 100; ++i) io.poll_one();
    EXPECT_TRUE(never.world->asks.empty());
    EXPECT_TRUE(never.renew->status.waiting);
}

TEST(Renewal, ATicketChangesTheRoutersAndIsKept) {
    testing::CapturedLog log("quorvanetd::renew=debug");
    Renewing run;
    run.ctx.age = 2 * 24h;
    const auto two = ticket_with({router("r1", 1), router("r2", 2)});
    run.world->answers = {ticket_outcome(two), ticket_outcome(two)};
    run.until(2);
    ASSERT_EQ(run.world->in_force.size(), 1u) << "the second, unchanged ticket puts nothing new into force";
    EXPECT_EQ(run.world->in_force[0], (std::vector<std::string>{"r1", "r2"}));
    const auto text = log.text();
    EXPECT_NE(text.find("the registrar's ticket changes the routers"), std::string::npos) << text;
    EXPECT_NE(text.find("added=[\"r2\"]"), std::string::npos) << text;
    EXPECT_NE(text.find("the registrar's ticket changes nothing"), std::string::npos);
    auto file = read_file(run.ctx.ticket_path, kKeptTicketLimit);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->rfind(std::string(kKeptTicketComment) + "\nticket = ", 0), 0u) << *file;
    auto kept = kept_ticket_parse(*file);
    ASSERT_TRUE(kept) << kept.error().joined();
    EXPECT_EQ(kept->ticket, control::access_ticket_to_text(two));
    EXPECT_EQ(kept->registrar, "https://registrar.test/");
    EXPECT_EQ(kept->in_place_of, router_ids_text(run.ctx.configured));
    EXPECT_EQ(kept->fetched, *run.renew->status.fetched / 1000);
    const auto order = std::vector<std::size_t>{file->find("\nticket ="), file->find("\nfetched ="),
                                                file->find("\nregistrar ="), file->find("\nin_place_of =")};
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
}

TEST(Renewal, ATicketThatDoesNotFitIsRefused) {
    struct Case {
        const char* what;
        control::AccessTicket ticket;
        std::string log;
        std::optional<std::string> refused;
    };
    auto other_net = ticket_with({router("r1", 1)});
    other_net.network = key_of(80).public_key();
    auto other_len = ticket_with({router("r1", 1)});
    other_len.ipv4 = IpPrefix::parse("10.75.0.2/24");
    auto bad_relay = ticket_with({router("r1", 1), router("r2", 2)});
    bad_relay.routers[1].relay = "https://[bad/";
    const std::string again =
        "the registrar's ticket is for another network or address: run the line from the page again";
    const Case cases[] = {
        {"another network", other_net, again, again},
        {"another prefix length", other_len, again, again},
        {"a router's relay no URL", bad_relay,
         "the registrar's ticket, refused: router r2's relay: ", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::CapturedLog log("quorvanetd::renew=debug");
        Renewing run;
        renew_handle_ticket(run.ctx, c.ticket, control::access_ticket_to_text(c.ticket));
        EXPECT_NE(log.text().find(c.log), std::string::npos) << c.what << ": " << log.text();
        EXPECT_EQ(run.renew->status.refused, c.refused) << c.what;
        EXPECT_TRUE(run.world->in_force.empty()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(run.ctx.ticket_path)) << c.what;
    }
}

TEST(Renewal, ShortTextsOfDelaysAndTheJitter) {
    EXPECT_EQ(renew_delay_text(119s), "119 s");
    EXPECT_EQ(renew_delay_text(3600s), "60 min");
    EXPECT_EQ(renew_delay_text(7199s), "119 min");
    EXPECT_EQ(renew_delay_text(7200s), "2 h");
    for (int i = 0; i < 200; ++i) {
        const auto j = renew_jitter(86400s);
        EXPECT_GE(j, 72000s);
        EXPECT_LE(j, 100800s);
    }
}

}  // namespace
}  // namespace qv::daemon::customer
