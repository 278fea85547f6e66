/*
 * Copies a customer role's live state into a plain record for the status report. The router choice
 * and the renewal are both optional, so each block fills its fields only when its source exists,
 * and the record otherwise keeps its defaults. The small converters turn clock values, durations
 * and loss fractions into the record's unsigned units, and stop at zero where a subtraction or a
 * cast would wrap.
 */
#include "daemon/customer/report.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/hex.hpp"
#include "daemon/gate/choose.hpp"

namespace qv::daemon::customer {
namespace {

std::uint64_t secs_between(std::uint64_t from_ms, std::uint64_t to_ms) {
    return to_ms > from_ms ? (to_ms - from_ms) / 1000 : 0;
}

std::uint64_t micros_of(std::chrono::nanoseconds d) {
    if (d.count() <= 0) return 0;
    return static_cast<std::uint64_t>(d.count()) / 1000;
}

std::uint32_t permille(double loss) {
    const double v = std::round(loss * 1000.0);
    // Written as a negated comparison so that NaN also ends here, since casting it to an integer
    // is undefined. A loss of 0.0126 becomes 12.6 and rounds to 13.
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

}  // namespace

ipc::AccessAttached access_attached_info(const CustomerRole& role, std::uint64_t now_ms) {
    ipc::AccessAttached a;
    a.network = to_hex(role.network);
    if (role.gate && role.gate->choice) {
        const gate::Choice& c = *role.gate->choice;
        for (const auto& n : c.applied.state.nodes) a.routers.push_back(n.name);
        if (!c.applied.in_effect.routes.empty()) a.via = c.applied.in_effect.routes.front().via;
        const auto& dev = c.device;
        // A pin on a router that the applied state no longer lists is left out of the record.
        if (dev.pin && std::find(a.routers.begin(), a.routers.end(), *dev.pin) != a.routers.end())
            a.pin = dev.pin;
        if (dev.last && dev.last->second) {
            const auto& [pin_then, pass] = *dev.last;
            // The last pass was judged under `pin_then`. Once the pin differs, its reason no
            // longer explains the choice, but its measurements are still reported below.
            a.why = pin_then == dev.pin ? pass->why : "no sample yet since the pin changed";
            for (const auto& j : pass->routers) {
                ipc::RouterMeasured m;
                m.name = j.seen.name;
                m.up = j.seen.up;
                m.relayed = j.seen.relayed;
                if (j.seen.rtt) m.rtt_us = micros_of(*j.seen.rtt);
                if (j.loss) m.loss_permille = permille(*j.loss);
                m.out = j.out;
                a.measured.push_back(std::move(m));
            }
        }
    }
    ipc::TicketInfo t;
    if (role.renew) {
        const gate::RenewStatus& s = role.renew->status;
        t.registrar = s.registrar;
        if (s.fetched) t.fetched_secs_ago = secs_between(*s.fetched, now_ms);
        if (s.next) t.next_in_secs = secs_between(now_ms, *s.next);
        if (s.failed) t.failed = std::tuple{secs_between(s.failed->first, now_ms), s.failed->second};
        t.refused = s.refused;
        t.waiting_for_a_router = s.waiting;
    }
    a.ticket = std::move(t);
    return a;
}

}  // namespace qv::daemon::customer
