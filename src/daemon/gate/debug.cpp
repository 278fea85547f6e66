/*
 * Turns the gate's in-memory records into Form trees for log output. The overloads build a Writer
 * for the requested layout and pass that layout on to the forms they nest, so one call on a
 * TunGate or an AccessGate renders the whole structure below it in one style. A TunGate reaches
 * the routing state through its Choice, which in turn renders Routing, Applied and the trackers.
 * Missing pointers and empty optionals come out as the writer's none form. The order of the fields
 * in each record call is the order handed to the writer, so reordering them changes the text.
 */
#include "daemon/gate/debug.hpp"

#include "daemon/access/debug.hpp"
#include "daemon/gate/choose.hpp"
#include "daemon/gate/dns_debug.hpp"
#include "daemon/membership/debug.hpp"
#include "dataplane/debug.hpp"
#include "ipc/debug_control.hpp"

namespace qv::daemon::gate::debug {

using ipc::debug::node_id;
using ipc::debug::value;
using ipc::debug::Writer;

namespace {

// Splits a millisecond count into whole seconds and a nanosecond remainder: 1500 ms becomes 1 s
// and 500,000,000 ns. The remainder is at most 999 ms, or 999,000,000 ns, so the multiplication
// fits in 32 bits.
Form wall_time(const Writer& w, std::uint64_t ms) {
    return ipc::debug::instant("SystemTime", static_cast<std::int64_t>(ms / 1000),
                               static_cast<std::uint32_t>(ms % 1000) * 1'000'000, w.layout());
}

// The test is on the optional and not on the number, so a stored 0 still prints as a time and only
// an empty optional prints as none.
Form optional_wall(const Writer& w, const std::optional<std::uint64_t>& ms) {
    return ms ? w.some(wall_time(w, *ms)) : w.none();
}

// A held router is wrapped in some, which engine_or_none below does not do for an engine.
Form router_or_none(const Writer& w, const std::shared_ptr<const Router>& r) {
    return r ? w.some(access::debug::form(*r, w.layout())) : w.none();
}

// A held engine prints bare, without a some around it. A caller that wants the wrapper adds it
// itself, as the AccessGate form does for its slot.
Form engine_or_none(const Writer& w, const std::shared_ptr<dataplane::Engine>& e) {
    return e ? dataplane::debug::form(*e, w.layout()) : w.none();
}

// Keeps the vector's order and any duplicates; an empty vector gives an empty list.
Form choices(const Writer& w, const std::vector<RouteChoice>& routes) {
    std::vector<Form> out;
    for (const auto& r : routes) out.push_back(form(r, w.layout()));
    return w.list(out);
}

}  // namespace

Form form(const RouteChoice& r, Layout layout) {
    const Writer w(layout);
    return w.record("RouteChoice", {{"prefix", value(r.prefix)}, {"via", w.list_of(r.via)}});
}

Form form(const Side& s, Layout layout) {
    // A member prints as the bare word and returns before ipv4 is read, so the address shows for
    // customers only.
    if (s.is_member()) return Form{"Member"};
    const Writer w(layout);
    return w.record("Customer", {{"ipv4", w.optional(s.ipv4)}});
}

Form form(const InEffect& e, Layout layout) {
    const Writer w(layout);
    std::vector<Form> routes;
    // A route whose via is empty stays in the list with none as its second half, so a choice that
    // has no router at the moment is still visible.
    for (const auto& r : e.routes) routes.push_back(w.pair(form(r.choice, layout), w.optional(r.via)));
    return w.record("InEffect", {{"forwarding", w.list_of(e.forwarding)}, {"routes", w.list(routes)}});
}

Form form(const ExitRoute& e, Layout layout) {
    const Writer w(layout);
    std::vector<Form> families;
    // Everything that is not v4 prints as V6, so a further Family value would need its own case
    // here.
    for (auto f : e.families) families.push_back(Form{f == Family::v4 ? "V4" : "V6"});
    return w.record("ExitRoute", {{"families", w.list(families)}, {"dns", w.list_of(e.dns)}});
}

Form form(const OverlayRanges& r, Layout layout) {
    const Writer w(layout);
    return w.record("OverlayRanges", {{"ipv4", w.optional(r.ipv4)},
                                      {"customers", w.optional(r.customers)},
                                      {"ipv6", value(r.ipv6)}});
}

Form form(const OverlaySlot& s, Layout layout) {
    const Writer w(layout);
    // The slot is read once, so the test for a value and the dereference work on the same result.
    const auto& ranges = s.get();
    return w.tuple("OverlaySlot", {ranges ? w.some(form(*ranges, layout)) : w.none()});
}

Form form(const GateTask& t, Layout layout) {
    return Writer(layout).record("GateTask", {{"done", value(t.done())}});
}

Form form(const TrackerSet& t, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> each;
    // The map is walked as it stands and nothing is sorted here, so the printed order is the
    // container's own.
    for (const auto& [id, task] : t.each) each.emplace_back(ipc::debug::node_id(id), form(task, layout));
    return w.record("TrackerSet", {{"each", w.map(each)},
                                   {"follower", t.follower ? w.some(form(*t.follower, layout)) : w.none()},
                                   {"stopped", value(t.stopped)}});
}

Form form(const Trackers& t, Layout layout) {
    return Writer(layout).tuple("Trackers", {form(t.set, layout)});
}

Form form(const RenewStatus& s, Layout layout) {
    const Writer w(layout);
    // The failure is a pair of a millisecond time and its reason. It goes through wall_time
    // directly because the surrounding optional already settles whether there is a time to print.
    return w.record("Status", {{"registrar", w.optional(s.registrar)},
                               {"fetched", optional_wall(w, s.fetched)},
                               {"next", optional_wall(w, s.next)},
                               {"failed", s.failed ? w.some(w.pair(wall_time(w, s.failed->first),
                                                                   value(s.failed->second)))
                                                   : w.none()},
                               {"refused", w.optional(s.refused)},
                               {"waiting", value(s.waiting)}});
}

Form form(const Renew& r, Layout layout) {
    // No lock is taken here. The status is read directly and only printed in the shape of a Mutex,
    // so the caller must be where reading it is allowed.
    const Writer w(layout);
    const Form notify{"Notify { .. }"};
    return w.record("Renew", {{"status", w.locked("Mutex", form(r.status, layout), false)},
                              {"wake", notify},
                              {"carried", notify}});
}

Form form(const Routing& r, Layout layout) {
    const Writer w(layout);
    Form choose = w.none();
    // The settings come back as text already laid out for this layout, so they are wrapped in a
    // Form as they are. The second half of the pair is optional on its own and may be none while
    // the settings are present.
    if (r.choose)
        choose = w.some(
            w.pair(Form{choose_settings_debug_text(r.choose->first, layout)}, w.optional(r.choose->second)));
    return w.record("Routing",
                    {{"forwarding", value(r.forwarding)},
                     {"routes", choices(w, r.routes)},
                     {"dns", w.list_of(r.dns)},
                     {"dns_from_exit", value(r.dns_from_exit)},
                     {"uplink", value(r.uplink)},
                     {"resolver", r.resolver ? w.some(daemon::debug::form(*r.resolver, layout)) : w.none()},
                     {"router", router_or_none(w, r.router)},
                     {"choose", choose},
                     {"renew", r.renew ? w.some(form(*r.renew, layout)) : w.none()}});
}

Form form(const Applied& a, Layout layout) {
    const Writer w(layout);
    std::vector<Form> up;
    // The ids are turned into forms one by one through node_id, so they read the same here as in
    // the `me` fields and the tracker keys.
    for (const auto& id : a.up) up.push_back(node_id(id));
    return w.record("Applied", {{"state", ipc::debug::form(a.state, layout)},
                                {"unreachable", w.set_of(a.unreachable)},
                                {"up", w.set(up)},
                                {"in_effect", form(a.in_effect, layout)},
                                {"router", router_or_none(w, a.router)},
                                {"kernel", access::debug::form(a.kernel, layout)}});
}

// The parts that need a decision or a lock attempt are built first as locals, and the record at
// the end only puts them in order.
Form form(const Choice& c, Layout layout) {
    const Writer w(layout);
    // Only the channel's closed flag and version are read; the value it carries is not part of the
    // output.
    const Form states =
        w.record("Watch", {{"closed", value(c.states.closed())}, {"version", value(c.states.version())}});
    // The planned router is only tried for, so printing does not wait on whoever holds it; when
    // the attempt fails the value prints as "<locked>" and the version is left out. On success,
    // value and version both come from the one held result and so belong together.
    Form planned{};
    if (const auto held = c.planned.try_get())
        planned =
            w.record("Watch", {{"value", router_or_none(w, held->value)}, {"version", value(held->version)}});
    else planned = w.record("Watch", {{"value", ipc::debug::value("<locked>")}}, true);
    // The digest and the router are tested separately, so one can print as none while the other
    // has a value.
    const Form computed =
        w.pair(w.optional(c.computed.digest),
               c.computed.now ? w.some(access::debug::form(*c.computed.now, layout)) : w.none());
    // Presence is not shown the same way throughout: links gets a some wrapper, while engine and
    // trackers print bare when set. Text that is compared or searched depends on this difference.
    return w.record("Choice", {{"me", node_id(c.me)},
                               {"side", form(c.side, layout)},
                               {"ipv4", w.optional(c.ipv4)},
                               {"routing", form(c.routing, layout)},
                               {"engine", engine_or_none(w, c.engine)},
                               {"tracked", w.set_of(c.tracked)},
                               {"router_index", w.optional(c.router_index)},
                               {"applied", form(c.applied, layout)},
                               {"states", states},
                               {"links", c.links ? w.some(daemon::debug::form(*c.links, layout)) : w.none()},
                               {"trackers", c.trackers ? form(*c.trackers, layout) : w.none()},
                               {"computed", computed},
                               {"planned", planned},
                               {"settled", value(c.settled)},
                               {"device", Form{device_choice_debug_text(c.device, layout)}}});
}

// Has a name of its own because it takes the same parameter types as form(const Choice&), and
// overloads cannot differ by meaning alone.
Form router_held_form(const Choice& c, Layout layout) {
    return Writer(layout).tuple("RouterHeld", {form(c, layout)});
}

Form form(const TunGate& g, Layout layout) {
    const Writer w(layout);
    // The nested choice prints an engine and trackers too, so these can appear twice in one
    // output, once at this level and once inside it. The resolver is tested with empty() first, so
    // one that runs nothing prints as plain none and not as a none wrapped in some.
    return w.record("TunGate",
                    {{"me", node_id(g.me)},
                     {"side", form(g.side, layout)},
                     {"network", ipc::debug::network_id(g.network)},
                     {"engine", engine_or_none(w, g.engine)},
                     {"interface", value(g.interface)},
                     {"ipv4", w.optional(g.ipv4)},
                     {"ipv6", value(g.ipv6)},
                     {"overlay", g.overlay ? form(*g.overlay, layout) : w.none()},
                     {"choice", g.choice ? form(*g.choice, layout) : w.none()},
                     {"trackers", g.trackers ? form(*g.trackers, layout) : w.none()},
                     {"exit", form(g.exit, layout)},
                     {"resolver",
                      g.resolver.empty() ? w.none() : w.some(daemon::debug::form(g.resolver, layout))}});
}

Form form(const AccessSideSettings& s, Layout layout) {
    const Writer w(layout);
    // The router is a callable asked at print time, and it is tested before the call. A missing
    // callable and a call that returns null both print as none.
    return w.record("Settings",
                    {{"interface", value(s.interface)},
                     {"mtu", value(s.mtu)},
                     {"decide", value(s.decide)},
                     {"carry", value(s.carry)},
                     {"wire", s.wire ? w.some(w.record("TransportSettings", {}, true)) : w.none()},
                     {"router", router_or_none(w, s.router ? s.router() : nullptr)}});
}

Form form(const AccessSideStatus& s, Layout layout) {
    const Writer w(layout);
    // The alternatives are ruled out one after another, and the final std::get relies on Up being
    // the only one left. A new alternative needs its own branch before that point, or std::get
    // throws std::bad_variant_access.
    if (std::holds_alternative<AccessSideDown>(s)) return Form{"Down"};
    if (std::holds_alternative<AccessSideStopped>(s)) return Form{"Stopped"};
    if (const auto* f = std::get_if<AccessSideFailed>(&s)) return w.tuple("Failed", {value(f->text)});
    const auto& up = std::get<AccessSideUp>(s);
    // The outer Up stands for the alternative and the inner one for the record it carries, so the
    // name appears twice on purpose.
    return w.tuple("Up", {w.record("Up", {{"engine", engine_or_none(w, up.engine)},
                                          {"interface", value(up.interface)},
                                          {"ipv4", w.optional(up.ipv4)},
                                          {"ipv6", value(up.ipv6)},
                                          {"pool", w.optional(up.pool)},
                                          {"customers", value(std::uint64_t{up.customers})}})});
}

Form form(const AccessGate& g, Layout layout) {
    const Writer w(layout);
    // The engine is copied into a local, so the null test and the rendering below use the same one
    // even if the slot is given another meanwhile.
    const auto engine = g.slot() ? g.slot()->get().value : nullptr;
    // A gate without a slot and a slot without an engine print alike, as a Slot holding none.
    const Form slot = w.tuple("Slot", {engine ? w.some(engine_or_none(w, engine)) : w.none()});
    const Form changed = g.watch() ? w.record("Watch", {{"version", value(g.watch()->version())}}) : w.none();
    return w.record("AccessGate", {{"me", node_id(g.me())},
                                   {"network", ipc::debug::network_id(g.network())},
                                   {"settings", form(g.settings(), layout)},
                                   {"slot", slot},
                                   {"status", form(g.status(), layout)},
                                   {"changed", changed}});
}

}  // namespace qv::daemon::gate::debug
