/*
 * Keeps the device's access ticket fresh: sleep until a deadline or a wake, make sure a router
 * carries traffic, ask the registrar, then let the outcome choose the next deadline. The loop owns
 * its context, and with it the list of routers in force, against which each new ticket is
 * compared. Progress is written to the shared renewal status as it happens, for the debug texts to
 * print. Clocks, waits, asking and putting routers into force go through the world object; the
 * ticket file is written directly.
 */
#include "daemon/customer/renew.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "crypto/random.hpp"
#include "daemon/customer/kept_ticket.hpp"
#include "daemon/customer/targets.hpp"
#include "daemon/gate/debug.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::customer {
namespace {

using std::chrono::nanoseconds;

std::vector<std::string> names_of(const std::vector<config::AccessRouter>& routers) {
    std::vector<std::string> out;
    for (const auto& r : routers) out.push_back(r.name);
    return out;
}

// Names in `a` that no router of `b` bears, sorted and without repeats.
std::vector<std::string> names_missing(const std::vector<config::AccessRouter>& a,
                                       const std::vector<config::AccessRouter>& b) {
    // For example x, y, x against y gives just x.
    std::set<std::string> in_b;
    for (const auto& r : b) in_b.insert(r.name);
    std::set<std::string> out;
    for (const auto& r : a)
        if (!in_b.contains(r.name)) out.insert(r.name);
    return {out.begin(), out.end()};
}

bool same_address(const std::optional<IpPrefix>& a, const std::optional<IpPrefix>& b) {
    // Two absent addresses count as the same; one absent and one present do not.
    if (!a || !b) return !a && !b;
    return a->addr() == b->addr() && a->len() == b->len();
}

}  // namespace

nanoseconds renew_jitter(nanoseconds d) {
    // With 24 h a sixth is 4 h and the span 8 h, so the result lies between 20 h and 28 h. The 1
    // added below lets the draw reach the span's upper end. `d` must not be negative, since the
    // span is cast to unsigned.
    const nanoseconds sixth = d / 6;
    const auto span_ms = std::chrono::duration_cast<std::chrono::milliseconds>(2 * sixth).count();
    const auto extra = std::chrono::milliseconds(
        static_cast<std::int64_t>(crypto::random_below(static_cast<std::uint64_t>(span_ms) + 1)));
    return d - sixth + extra;
}

std::string renew_delay_text(nanoseconds d) {
    // Divisions round down, and each unit starts at two: 119 s stays "119 s", 120 s is "2 min",
    // 7199 s is "119 min" and 7200 s is "2 h".
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
    if (s < 120) return fmt::format("{} s", s);
    if (s < 7200) return fmt::format("{} min", s / 60);
    return fmt::format("{} h", s / 3600);
}

void renew_handle_ticket(RenewContext& ctx, const control::AccessTicket& ticket, const std::string& text) {
    const auto registrar = log::field("registrar", ctx.registrar);
    // Checked before anything is applied: a ticket for another place changes neither the routers
    // nor the kept file, and is shown in the status as a refusal.
    if (ticket.network != ctx.network || !same_address(ticket.ipv4, ctx.ipv4)) {
        const std::string why =
            "the registrar's ticket is for another network or address: run the line from the page again";
        log::warn(kRenewTarget, why, {registrar});
        ctx.renew->status.refused = why;
        ctx.renew->status.failed.reset();
        return;
    }
    auto routers = routers_from_ticket(ticket.routers);
    // A router list that cannot be used is only logged; the routers in force, the kept file and
    // the status stay as they are.
    if (!routers) {
        log::warn(kRenewTarget, fmt::format("the registrar's ticket, refused: {}", routers.error().joined()),
                  {registrar});
        return;
    }
    // An equal list skips putting the routers into force, but the ticket is still kept and the
    // fetch recorded below.
    if (access_router_list_eq(*routers, ctx.in_force)) {
        log::debug(kRenewTarget, "the registrar's ticket changes nothing");
    } else {
        const auto added = names_missing(*routers, ctx.in_force);
        const auto removed = names_missing(ctx.in_force, *routers);
        if (!added.empty() || !removed.empty())
            log::info(kRenewTarget, "the registrar's ticket changes the routers",
                      {log::field("added", quoted_list(added)), log::field("removed", quoted_list(removed)),
                       log::field("routers", quoted_list(names_of(*routers)))});
        else
            log::info(kRenewTarget,
                      "the registrar's ticket names the same routers, in its order and with its hints",
                      {log::field("routers", quoted_list(names_of(*routers)))});
        // Must come before the move on the next line, which takes the list away.
        ctx.world->put_in_force(*routers);
        ctx.in_force = std::move(*routers);
    }
    const std::uint64_t now_ms = ctx.world->wall_ms();
    // The ids come from the configured routers, not from those just put into force. Milliseconds
    // are cut to whole seconds for the file, while the status keeps them.
    const KeptTicket kept{text, now_ms / 1000, ctx.registrar, router_ids_text(ctx.configured)};
    // A failed write is only a warning: the routers are already in force, and the fetch still
    // counts as done.
    if (auto written = kept_ticket_write(ctx.ticket_path, kept); !written)
        log::warn(kRenewTarget, fmt::format("keeping the registrar's ticket: {}", written.error().joined()));
    gate::RenewStatus& s = ctx.renew->status;
    s.fetched = now_ms;
    s.failed.reset();
    s.refused.reset();
}

asio::awaitable<void> renew_loop_run(RenewContext ctx) {
    using K = AskOutcome::Kind;
    RenewWorld& w = *ctx.world;
    const nanoseconds interval = ctx.interval;
    const nanoseconds retry = ctx.retry;
    // A ticket 20 h old with an interval of 24 h is renewed in 4 h; one as old as the interval or
    // older, at once.
    Instant deadline = ctx.age >= interval ? w.now() : w.now() + (interval - ctx.age);
    nanoseconds backoff = retry;
    std::optional<Instant> last_ask;
    const auto registrar = [&] { return log::field("registrar", ctx.registrar); };
    for (;;) {
        {
            // The deadline is on the world's `now` clock, but the status shows wall time, so the
            // time left is added to the wall clock on each round. A deadline already past counts
            // as zero left.
            const Instant now = w.now();
            const nanoseconds left = deadline > now ? deadline - now : nanoseconds{0};
            const std::uint64_t next =
                w.wall_ms() + static_cast<std::uint64_t>(
                                  std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
            ctx.renew->status.next = next;
        }
        const bool woken = co_await w.wait_wake(*ctx.renew, deadline);
        if (woken) {
            // A wake sooner than `retry` after the last ask is dropped and the deadline stays.
            // With an hour, a wake after 10 min goes back to waiting; the first ask is not held
            // back.
            if (last_ask && w.now() - *last_ask < retry) continue;
            log::debug(kRenewTarget, "a router held has been out for the window: asking the registrar");
        }
        // The registrar is reached through the routers, so asking without one would only fail and
        // lengthen the backoff. The condition is tested again after each signal, since a signal
        // alone does not prove that a router is current.
        if (!w.current_router()) {
            ctx.renew->status.waiting = true;
            while (!w.current_router()) co_await w.wait_carried(*ctx.renew);
            ctx.renew->status.waiting = false;
        }
        last_ask = w.now();
        AskOutcome out = co_await w.ask(w.wall_ms() / 1000);
        // Taken after the answer, so the next wait does not shrink by the time the ask took;
        // `last_ask` counts from its start.
        const Instant t = w.now();
        switch (out.kind) {
        case K::ticket:
            backoff = retry;
            // The outcome must hold a ticket with this kind, as classify_answer makes it. The next
            // ask is an interval away even when the ticket is turned down in here.
            renew_handle_ticket(ctx, *out.ticket, out.text);
            deadline = t + renew_jitter(interval);
            break;
        case K::refused:
            log::warn(kRenewTarget, fmt::format("the registrar refused this device a ticket: {}", out.text),
                      {registrar()});
            ctx.renew->status.refused = out.text;
            ctx.renew->status.failed.reset();
            deadline = t + renew_jitter(interval);
            break;
        case K::not_now:
            log::info(kRenewTarget, fmt::format("the registrar gives no ticket now: {}", out.text),
                      {registrar()});
            // Exactly `retry`, without jitter; the backoff and the status's earlier failure or
            // refusal are left alone.
            deadline = t + retry;
            break;
        case K::failed: {
            // The status remembers an earlier failure until a ticket or a refusal clears it, so a
            // run of failures gives one INFO record and the rest at DEBUG.
            const bool again = ctx.renew->status.failed.has_value();
            if (!again)
                log::info(kRenewTarget,
                          fmt::format("asking the registrar for a ticket failed: {}; again in {}", out.text,
                                      renew_delay_text(backoff)),
                          {registrar()});
            else
                log::debug(kRenewTarget,
                           fmt::format("asking the registrar for a ticket failed again: {}", out.text),
                           {registrar()});
            const std::uint64_t now_ms = w.wall_ms();
            ctx.renew->status.failed = std::pair{now_ms, out.text};
            // The present backoff is used before it is doubled. With the defaults the waits are 1,
            // 2, 4, 8 and 16 h, then 24 h each time, as the interval caps them.
            deadline = t + backoff;
            backoff = std::min(2 * backoff, interval);
            break;
        }
        }
    }
}

// The gate's forms: one text wherever the renewal's records are printed.
std::string renew_status_debug_text(const gate::RenewStatus& s, ipc::debug::Layout layout) {
    return gate::debug::form(s, layout).text;
}

std::string renew_debug_text(const gate::Renew& renew, ipc::debug::Layout layout) {
    return gate::debug::form(renew, layout).text;
}

}  // namespace qv::daemon::customer
