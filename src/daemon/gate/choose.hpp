#pragma once
// A customer device's router choice by measurement. Every sample interval the device measures
// each of its routers through the data plane (round trip, packets sent and lost, relayed or not,
// connected or not), keeps a window of samples, rules out routers it holds no connection to or
// that lose too many packets, and moves to a router that has been better than the current one
// by a margin for a whole window, at most once per minimum interval and, where it can, in a
// quiet moment of the current router. A pin overrides the measurement while the device holds it.
//
// The decision is a pure step over (time, measurements), so tests drive it pass by pass; the
// task around it only sleeps, measures and applies.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/clock.hpp"
#include "daemon/gate/state.hpp"
#include "dataplane/engine.hpp"
#include "ipc/debug.hpp"

namespace qv::daemon::gate {

inline constexpr std::string_view kChooseTarget = "quorvanetd::tun_gate";

// One router as measured in one pass. `sent` and `lost` are the path's running totals.
struct Seen {
    std::string name;
    bool up = false;
    std::optional<std::chrono::nanoseconds> rtt;
    bool relayed = false;
    std::uint64_t sent = 0;
    std::uint64_t lost = 0;
    friend bool operator==(const Seen&, const Seen&) = default;
};

// One router as judged in one pass: its loss over the window (none with too few packets) and
// why it is no candidate (none for a candidate).
struct Judged {
    Seen seen;
    std::optional<double> loss;
    std::optional<std::string> out;
    friend bool operator==(const Judged&, const Judged&) = default;
};

// The record of one pass, as the status report shows it.
struct ChoicePass {
    std::optional<std::string> first;
    std::string why;
    bool moved = false;
    std::vector<Judged> routers;  // in the device's router order
};

struct Decision {
    std::string router;
    std::string why;
    bool moved = false;
};

// The task's own state; never shared.
struct Chooser {
    Settings settings;
    std::optional<Instant> last_move;
    std::map<std::string, std::deque<std::pair<Instant, Seen>>> samples;
    std::map<std::string, Instant> better_since;
    std::map<std::string, Instant> out_since;
    bool had_router = false;  // whether the previous pass had a current router
};

// margin + rtt / margin_divisor.
std::chrono::nanoseconds choose_margin(const Settings& s, std::chrono::nanoseconds rtt);
std::optional<double> choose_window_loss(const Chooser& c, const std::string& name);
std::optional<std::string> choose_candidate_reason(const Chooser& c, const Seen& seen);
void choose_track_better(Chooser& c, Instant now, const std::vector<Seen>& seen, const Seen& current,
                         std::chrono::nanoseconds rtt);
Decision choose_decide(Chooser& c, Instant now, const std::vector<Seen>& seen, std::string current,
                       std::chrono::nanoseconds rtt, std::optional<std::chrono::nanoseconds> idle);

// The routers' measurements from the engine's peers, in router order, and the current router's
// idle time.
struct Measured {
    std::vector<Seen> seen;
    std::optional<std::chrono::nanoseconds> idle;
};
Measured choose_measure(const std::vector<std::string>& routers,
                        const std::vector<dataplane::PeerSnapshot>& peers,
                        const std::optional<std::string>& current);

// What one pass did, for the task to act on after the decision.
struct PassOutcome {
    bool changed = false;  // DeviceChoice.first changed: apply the network state again
    bool moved = false;
    std::optional<std::string> from;
    std::optional<std::string> to;
    std::string why;
    bool carried = false;  // the renewal's signals
    bool wake = false;
};

// One pass over measurements already taken: samples, judgement, decision, DeviceChoice updated.
// `renewal` says whether the device renews its ticket (only then are the signals reported).
PassOutcome choose_pass(Chooser& c, DeviceChoice& device, Instant now, const Measured& measured,
                        const std::optional<std::string>& current, bool renewal);

// The task body: sleeps `settings.sample`, measures, passes, applies; ends when the gate is gone
// or its engine stopped. `clock` gives the passes' times.
asio::awaitable<void> tun_gate_choose_router_task(std::weak_ptr<Choice> choice, Settings settings,
                                                  std::shared_ptr<const Clock> clock);

// Sets or removes the pin; a pin takes effect at once. The same pin again does nothing.
void tun_gate_apply_pin(Choice& choice, const std::optional<std::string>& pin);

// The debug forms: "Choice { first: …, why: …, moved: …, routers: [Judged { seen: Seen { … } … }] }",
// "DeviceChoice { first: …, pin: …, last: … }", "Settings { sample: 10s, … }".
std::string choice_pass_debug_text(const ChoicePass& pass,
                                   ipc::debug::Layout layout = ipc::debug::Layout::compact);
std::string device_choice_debug_text(const DeviceChoice& device,
                                     ipc::debug::Layout layout = ipc::debug::Layout::compact);
std::string choose_settings_debug_text(const Settings& s,
                                       ipc::debug::Layout layout = ipc::debug::Layout::compact);

}  // namespace qv::daemon::gate
