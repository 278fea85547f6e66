#include "daemon/gate/debug.hpp"

namespace qv::daemon::gate::debug {

using ipc::debug::value;
using ipc::debug::Writer;

Form form(const RouteChoice& r, Layout layout) {
    const Writer w(layout);
    return w.record("RouteChoice", {{"prefix", value(r.prefix)}, {"via", w.list_of(r.via)}});
}

Form form(const Side& s, Layout layout) {
    if (s.is_member()) return Form{"Member"};
    const Writer w(layout);
    return w.record("Customer", {{"ipv4", w.optional(s.ipv4)}});
}

Form form(const InEffect& e, Layout layout) {
    const Writer w(layout);
    std::vector<Form> routes;
    for (const auto& r : e.routes) routes.push_back(w.pair(form(r.choice, layout), w.optional(r.via)));
    return w.record("InEffect", {{"forwarding", w.list_of(e.forwarding)}, {"routes", w.list(routes)}});
}

Form form(const ExitRoute& e, Layout layout) {
    const Writer w(layout);
    std::vector<Form> families;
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
    const auto& ranges = s.get();
    return w.tuple("OverlaySlot", {ranges ? w.some(form(*ranges, layout)) : w.none()});
}

Form form(const GateTask& t, Layout layout) {
    return Writer(layout).record("GateTask", {{"done", value(t.done())}});
}

Form form(const TrackerSet& t, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> each;
    for (const auto& [id, task] : t.each) each.emplace_back(ipc::debug::node_id(id), form(task, layout));
    return w.record("TrackerSet", {{"each", w.map(each)},
                                   {"follower", t.follower ? w.some(form(*t.follower, layout)) : w.none()},
                                   {"stopped", value(t.stopped)}});
}

Form form(const Trackers& t, Layout layout) {
    return Writer(layout).tuple("Trackers", {form(t.set, layout)});
}

}  // namespace qv::daemon::gate::debug
