/*
 * Picks the router a customer device uses, pass after pass, from round-trip times and packet loss.
 * A coroutine sleeps, turns the engine's peer snapshots into measurements and runs a pass over
 * them, then raises the renewal signals and reapplies the network state if the choice changed.
 * Within a pass the order matters: samples are stored first, then routers are judged by loss, then
 * streaks of being better are updated, and the decision reads those streaks last. The chooser's
 * history lives inside the coroutine, while the device's choice is shared with the pin setter. The
 * remaining functions render these records as debug text.
 */
#include "daemon/gate/choose.hpp"

#include <algorithm>
#include <cmath>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "daemon/gate/apply.hpp"
#include "daemon/gate/reachability.hpp"
#include "daemon/gate/renew_state.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::gate {
namespace {

using std::chrono::nanoseconds;

// Clamped at zero, so a `then` later than `now` reads as no time passed, not as a negative age.
nanoseconds since(Instant now, Instant then) { return now > then ? now - then : nanoseconds{0}; }

long long whole_secs(nanoseconds d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

// A relayed path is charged one margin on top of its round trip: with a margin of 9 ms, 30 ms
// relayed counts as 39 ms. A missing RTT counts as zero and would look fastest, so
// choose_track_better drops such routers before it compares.
nanoseconds effective_rtt(const Seen& s, nanoseconds margin) {
    const nanoseconds rtt = s.rtt.value_or(nanoseconds{0});
    return s.relayed ? rtt + margin : rtt;
}

// The result points into `seen` and holds only while that vector is unchanged.
const Seen* seen_named(const std::vector<Seen>& seen, const std::string& name) {
    for (const auto& s : seen)
        if (s.name == name) return &s;
    return nullptr;
}

std::string opt_text(const std::optional<std::string>& s) {
    return s ? fmt::format("Some({})", quote_text(*s)) : "None";
}

}  // namespace

// With a margin of 5 ms and a divisor of 10, an RTT of 40 ms gives 5 + 4 = 9 ms, so slower paths
// demand a larger gain. A divisor of 0 is taken as 1 to avoid dividing by zero.
nanoseconds choose_margin(const Settings& s, nanoseconds rtt) {
    const auto divisor = std::max<std::uint32_t>(s.margin_divisor, 1);
    return std::chrono::duration_cast<nanoseconds>(s.margin) + rtt / divisor;
}

// Loss is the growth of the running totals between the oldest and newest sample kept: from 1000
// sent and 10 lost to 1200 sent and 16 lost is 6 / 200 = 0.03.
std::optional<double> choose_window_loss(const Chooser& c, const std::string& name) {
    const auto it = c.samples.find(name);
    if (it == c.samples.end() || it->second.empty()) return std::nullopt;
    const Seen& oldest = it->second.front().second;
    const Seen& newest = it->second.back().second;
    // The totals are unsigned; if they start again lower, the difference is taken as 0 instead of
    // wrapping to a huge number.
    const std::uint64_t sent = newest.sent > oldest.sent ? newest.sent - oldest.sent : 0;
    const std::uint64_t lost = newest.lost > oldest.lost ? newest.lost - oldest.lost : 0;
    if (sent < c.settings.loss_packets) return std::nullopt;
    return static_cast<double>(lost) / static_cast<double>(sent);
}

std::optional<std::string> choose_candidate_reason(const Chooser& c, const Seen& seen) {
    if (!seen.up) return "no session";
    const auto loss = choose_window_loss(c, seen.name);
    // Unknown loss does not rule a router out, and neither does loss exactly at the bound.
    if (loss && *loss > c.settings.loss_bound)
        return fmt::format("loses {} % over {} s", std::llround(*loss * 100.0),
                           whole_secs(c.settings.window));
    return std::nullopt;
}

// Keeps in `better_since` the time from which a router has been better without a break. One pass
// in which it fails removes the entry, so its window starts over.
void choose_track_better(Chooser& c, Instant now, const std::vector<Seen>& seen, const Seen& current,
                         nanoseconds rtt) {
    const nanoseconds m = choose_margin(c.settings, rtt);
    const nanoseconds current_eff = current.relayed ? rtt + m : rtt;
    for (const auto& s : seen) {
        if (s.name == current.name) continue;
        if (choose_candidate_reason(c, s) || !s.rtt) {
            c.better_since.erase(s.name);
            continue;
        }
        // With a margin of 9 ms and a direct current path of 40 ms, a direct router must be under
        // 31 ms and a relayed one under 22 ms. try_emplace leaves an existing start time alone;
        // overwriting it would keep the window from ever filling.
        if (effective_rtt(s, m) + m < current_eff) c.better_since.try_emplace(s.name, now);
        else c.better_since.erase(s.name);
    }
}

// Expects choose_track_better to have run in the same pass, as it trusts `better_since`. A move
// needs, in turn, a full window of being better, the minimum interval since the last move, and a
// quiet moment or an expired wait.
Decision choose_decide(Chooser& c, Instant now, const std::vector<Seen>& seen, std::string current,
                       nanoseconds rtt, std::optional<nanoseconds> idle) {
    const Settings& st = c.settings;
    const nanoseconds m = choose_margin(st, rtt);
    const nanoseconds window = st.window;
    const Seen* candidate = nullptr;
    for (const auto& s : seen) {
        const auto it = c.better_since.find(s.name);
        if (it == c.better_since.end() || since(now, it->second) < window) continue;
        // Strictly less, so on a tie the router earlier in the device's order wins.
        if (!candidate || effective_rtt(s, m) < effective_rtt(*candidate, m)) candidate = &s;
    }
    if (!candidate) {
        if (c.better_since.empty())
            return {current,
                    fmt::format("{}: none better by the margin ({} ms)", current,
                                std::chrono::duration_cast<std::chrono::milliseconds>(m).count()),
                    false};
        // The map is sorted by name, so the router named here is the first by name, not the one
        // longest better.
        const auto& [name, at] = *c.better_since.begin();
        return {current,
                fmt::format("{}; {} better for {} s of {}", current, name, whole_secs(since(now, at)),
                            whole_secs(window)),
                false};
    }
    if (c.last_move && since(now, *c.last_move) < st.min_interval)
        return {current,
                fmt::format("{}; {} better, but the last move was {} s ago", current, candidate->name,
                            whole_secs(since(now, *c.last_move))),
                false};
    // No idle time known counts as quiet, so it does not hold up a move.
    const bool quiet = !idle || *idle >= st.quiet;
    const nanoseconds waited = since(now, c.better_since.at(candidate->name));
    // The wait is counted from the end of the window: with a window of 60 s and a bound of 300 s,
    // a busy router is left once the other has been better for 360 s.
    const bool overdue = waited - window >= st.wait_bound;
    std::string suffix;
    if (!quiet) {
        if (!overdue)
            return {current,
                    fmt::format("{}; {} better, waiting for a quiet moment", current, candidate->name),
                    false};
        suffix = ", no quiet moment within the bound";
    }
    std::string to = candidate->name;
    // Set only here, so pins and fallbacks do not start the minimum interval.
    c.last_move = now;
    // The streaks were measured against the router being left and say nothing about the new one.
    c.better_since.clear();
    return {to,
            fmt::format("{}: better than {} by the margin for {} s{}", to, current, whole_secs(window),
                        suffix),
            true};
}

// A router without a peer, or whose peer is not connected, still gets an entry with `up` false, so
// the result matches `routers` one to one.
Measured choose_measure(const std::vector<std::string>& routers,
                        const std::vector<dataplane::PeerSnapshot>& peers,
                        const std::optional<std::string>& current) {
    Measured out;
    out.seen.reserve(routers.size());
    for (const auto& name : routers) {
        Seen s;
        s.name = name;
        const auto it =
            std::find_if(peers.begin(), peers.end(), [&](const auto& p) { return p.name == name; });
        if (it != peers.end()) {
            if (const auto* c = std::get_if<dataplane::SlotConnected>(&it->status)) {
                s.up = true;
                // A connection may have no path yet; the router is then up but without an RTT,
                // which keeps it from being compared.
                if (c->path) {
                    s.rtt = c->path->rtt;
                    s.sent = c->path->stats.sent_packets;
                    s.lost = c->path->stats.lost_packets;
                    s.relayed = c->path->address.kind == dataplane::PathAddress::Kind::relay;
                }
            }
            if (current && *current == name) out.idle = it->idle;
        }
        out.seen.push_back(std::move(s));
    }
    return out;
}

// The cases below run from strongest to weakest: a held pin, no current router, a current router
// other than the choice, and only then the comparison by measurement.
PassOutcome choose_pass(Chooser& c, DeviceChoice& device, Instant now, const Measured& measured,
                        const std::optional<std::string>& current, bool renewal) {
    const auto& seen = measured.seen;
    const std::optional<std::string> pin = device.pin;
    const auto held = [&](const std::string& name) { return seen_named(seen, name) != nullptr; };

    for (const auto& s : seen) {
        auto& q = c.samples[s.name];
        q.emplace_back(now, s);
        // A sample exactly one window old stays. The one just added has age zero, so the newest
        // sample survives.
        while (!q.empty() && since(now, q.front().first) > std::chrono::nanoseconds(c.settings.window))
            q.pop_front();
    }
    // Routers the device no longer has lose their history, so one that returns starts afresh.
    std::erase_if(c.samples, [&](const auto& e) { return !held(e.first); });
    std::erase_if(c.better_since, [&](const auto& e) { return !held(e.first); });

    const bool first_held = device.first && held(*device.first);
    std::vector<Judged> judged;
    judged.reserve(seen.size());
    for (const auto& s : seen)
        judged.push_back({s, choose_window_loss(c, s.name), choose_candidate_reason(c, s)});
    for (const auto& j : judged) {
        // try_emplace keeps the time of the first failing pass, from which the renewal's wake
        // signal is counted below.
        if (!j.out) c.out_since.erase(j.seen.name);
        else c.out_since.try_emplace(j.seen.name, now);
    }
    std::erase_if(c.out_since, [&](const auto& e) { return !held(e.first); });

    std::optional<std::string> router;
    std::string why;
    bool moved = false;
    // Empty only without a current router, a case settled before `base` is first dereferenced.
    const std::optional<std::string> base = first_held ? device.first : current;
    if (pin && held(*pin)) {
        c.better_since.clear();
        router = *pin;
        why = fmt::format("pinned to {}", *pin);
    } else if (!current && !first_held && seen.empty()) {
        why = "no router";
    } else if (!current) {
        c.better_since.clear();
        // `seen` is not empty here: the case before took that one, and a held first router is
        // itself in `seen`.
        router = first_held ? *device.first : seen.front().name;
        why = "no router reachable";
    } else if (*base != *current) {
        // The streaks are kept relative to the current router's RTT, so they are dropped while it
        // is not the chosen one.
        c.better_since.clear();
        router = *base;
        why = fmt::format("{} is no candidate: {} carries meanwhile", *base, *current);
    } else if (!held(*current)) {
        // Reached only if the device's first router is not held either; otherwise `base` would be
        // that held router and equal to the current one.
        router = *base;
        why = "the router chosen is no longer held";
    } else if (const Seen* cur = seen_named(seen, *current); !cur->rtt) {
        // Without the current RTT there is nothing to compare against, so the streaks cannot be
        // continued.
        c.better_since.clear();
        router = *base;
        why = fmt::format("{}: no RTT yet", *base);
    } else {
        choose_track_better(c, now, seen, *cur, *cur->rtt);
        auto d = choose_decide(c, now, seen, *current, *cur->rtt, measured.idle);
        router = std::move(d.router);
        why = std::move(d.why);
        moved = d.moved;
    }
    if (pin && !held(*pin))
        why = fmt::format("{} is pinned, but this device's routers no longer include it; {}", *pin, why);

    auto pass = std::make_shared<ChoicePass>(ChoicePass{router, why, moved, std::move(judged)});
    PassOutcome out;
    // Compared before `device.first` is overwritten below; afterwards the two would be equal.
    out.changed = device.first != router;
    out.moved = moved;
    out.from = current;
    out.to = router;
    out.why = why;
    device.first = router;
    // A new record is made per pass and shared as const, so a reader holding the previous one sees
    // it unchanged.
    device.last = std::pair{pin, std::shared_ptr<const ChoicePass>(std::move(pass))};

    if (renewal && current) {
        // Reported when a current router appears after a pass without one, which includes the
        // first pass.
        if (!c.had_router) out.carried = true;
        for (const auto& [name, at] : c.out_since) {
            if (name == *current) continue;
            // The entry is not reset, so the signal repeats on later passes while another router
            // stays out.
            if (since(now, at) >= std::chrono::nanoseconds(c.settings.window)) {
                out.wake = true;
                break;
            }
        }
    }
    // Must follow the check above, which needs the previous pass's value.
    c.had_router = current.has_value();
    return out;
}

asio::awaitable<void> tun_gate_choose_router_task(std::weak_ptr<Choice> weak, Settings settings,
                                                  std::shared_ptr<const Clock> clock) {
    Chooser chooser;
    chooser.settings = settings;
    for (;;) {
        {
            auto choice = weak.lock();
            if (!choice) co_return;
            // The sleep holds no strong reference: a stopped gate goes while the task sleeps.
            auto sleep = choice->sleep;
            choice.reset();
            if (sleep) co_await sleep(settings.sample);
            else {
                asio::steady_timer timer(co_await asio::this_coro::executor, settings.sample);
                // A cancelled timer sets `ec` instead of throwing; the checks after the sleep then
                // decide whether to go on.
                asio::error_code ec;
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }
        }
        // Locked anew because the gate may have gone during the sleep. Nothing is awaited from
        // here to the end of the pass, so the strong reference is not held across a suspension.
        auto choice = weak.lock();
        if (!choice || !choice->engine || choice->engine->stopped()) co_return;
        const auto current = current_router_name(*choice);
        const auto peers = choice->engine->peer_snapshots();
        std::vector<std::string> routers;
        for (const auto& n : choice->applied.state.nodes) routers.push_back(n.name);
        const Measured measured = choose_measure(routers, peers, current);
        const bool renewal = choice->routing.renew != nullptr;
        const PassOutcome out =
            choose_pass(chooser, choice->device, clock->now(), measured, current, renewal);
        // `renew` is not null here: choose_pass sets these two signals only when `renewal` is
        // true.
        if (out.carried) choice->routing.renew->carried.notify();
        if (out.wake) choice->routing.renew->wake.notify();
        if (out.changed) {
            // Only moves decided by measurement are logged here; a changed pin is logged where it
            // is set.
            if (out.moved)
                log::info(kChooseTarget, "the device moves to a better router",
                          {log::field("from", out.from.value_or("none")),
                           log::field("to", out.to.value_or("none")), log::field("why", out.why)});
            apply_network_state(*choice, nullptr);
        }
    }
}

// Removing a pin leaves `device.first` as it is, so measurement goes on from the router that was
// pinned.
void tun_gate_apply_pin(Choice& choice, const std::optional<std::string>& pin) {
    if (choice.device.pin == pin) return;
    log::info(kChooseTarget,
              fmt::format("the device's router: {}",
                          pin ? fmt::format("pinned to {}", *pin) : "chosen by measurement"),
              {log::field("pin", opt_text(pin))});
    // Set before the network state is applied, without checking that the device holds the router.
    // If it does not, the next pass falls back to another choice and says so in its reason.
    if (pin) choice.device.first = pin;
    choice.device.pin = pin;
    apply_network_state(choice, nullptr);
}

namespace {

namespace dbg = ipc::debug;

// A decimal number as the debug forms write one: "0.1", "1.0".
dbg::Form decimal(double v) {
    std::string t = fmt::format("{}", v);
    // "2" becomes "2.0". A text with a point or exponent stays as it is, and the "n" also spares
    // "inf" and "nan".
    if (t.find_first_of(".eEn") == std::string::npos) t += ".0";
    return dbg::Form{t};
}

dbg::Form seen_form(const dbg::Writer& w, const Seen& s) {
    return w.record("Seen", {{"name", dbg::value(s.name)},
                             {"up", dbg::value(s.up)},
                             {"rtt", s.rtt ? w.some(dbg::value(*s.rtt)) : w.none()},
                             {"relayed", dbg::value(s.relayed)},
                             {"sent", dbg::value(s.sent)},
                             {"lost", dbg::value(s.lost)}});
}

dbg::Form pass_form(const dbg::Writer& w, const ChoicePass& pass) {
    std::vector<dbg::Form> routers;
    for (const auto& j : pass.routers)
        routers.push_back(w.record("Judged", {{"seen", seen_form(w, j.seen)},
                                              {"loss", j.loss ? w.some(decimal(*j.loss)) : w.none()},
                                              {"out", w.optional(j.out)}}));
    return w.record("Choice", {{"first", w.optional(pass.first)},
                               {"why", dbg::value(pass.why)},
                               {"moved", dbg::value(pass.moved)},
                               {"routers", w.list(routers)}});
}

}  // namespace

std::string choice_pass_debug_text(const ChoicePass& pass, ipc::debug::Layout layout) {
    return pass_form(dbg::Writer(layout), pass).text;
}

std::string device_choice_debug_text(const DeviceChoice& device, ipc::debug::Layout layout) {
    const dbg::Writer w(layout);
    dbg::Form last = w.none();
    // Stays none until a first pass has stored its record; then it is the pair of the pin in force
    // at that pass and the pass itself.
    if (device.last && device.last->second)
        last = w.some(w.pair(w.optional(device.last->first), pass_form(w, *device.last->second)));
    return w
        .record("DeviceChoice",
                {{"first", w.optional(device.first)}, {"pin", w.optional(device.pin)}, {"last", last}})
        .text;
}

std::string choose_settings_debug_text(const Settings& s, ipc::debug::Layout layout) {
    const dbg::Writer w(layout);
    return w
        .record("Settings", {{"sample", dbg::value(std::chrono::nanoseconds(s.sample))},
                             {"window", dbg::value(std::chrono::nanoseconds(s.window))},
                             {"margin", dbg::value(std::chrono::nanoseconds(s.margin))},
                             {"margin_divisor", dbg::value(s.margin_divisor)},
                             {"loss_bound", decimal(s.loss_bound)},
                             {"loss_packets", dbg::value(s.loss_packets)},
                             {"min_interval", dbg::value(std::chrono::nanoseconds(s.min_interval))},
                             {"quiet", dbg::value(std::chrono::nanoseconds(s.quiet))},
                             {"wait_bound", dbg::value(std::chrono::nanoseconds(s.wait_bound))}})
        .text;
}

}  // namespace qv::daemon::gate
