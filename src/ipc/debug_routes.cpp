/*
 * Turns a computed routing table and its parts into printable Forms, from the inside out. The form
 * of the whole table asks for its rows and routes, these ask the list helpers for their prefixes,
 * ways and passed entries, and those end in single values and node ids. The layout is handed down
 * with the calls, so a nested record is laid out like the one around it, and Writer does the
 * joining. Nothing here keeps state between calls.
 */
#include "ipc/debug_routes.hpp"

#include "ipc/debug_control.hpp"

namespace qv::ipc::debug {
namespace {

// One Form per item, in the list's own order; an empty list still prints, as in `passed: []`.
template <class L, class F>
Form each(const Writer& w, const L& items, F&& one) {
    std::vector<Form> forms;
    for (const auto& x : items) forms.push_back(one(x));
    return w.list(forms);
}

// The reason is formed without the layout, which changes nothing: it is a bare name in either one.
Form passed(const Writer& w, const control::PassedList& list) {
    return each(w, list, [&](const control::Passed& p) { return w.pair(node_id(p.first), form(p.second)); });
}

Form ways(const Writer& w, const control::WayList& list) {
    return each(w, list, [&](const control::Way& x) { return form(x, w.layout()); });
}

Form prefixes(const Writer& w, const control::PrefixList& list) {
    return each(w, list, [](const IpPrefix& p) { return value(p); });
}

}  // namespace

// The uplink is answered first because its id and hop fields carry nothing to print.
Form form(const control::Way& way, Layout layout) {
    if (way.is_uplink()) return Form{"Uplink"};
    return Writer(layout).record("Router", {{"id", node_id(way.id)},
                                            {"next_hop", node_id(way.next_hop)},
                                            {"hops", value(way.hops)}});
}

Form form(const control::Via& v, Layout layout) {
    if (v.is_uplink()) return Form{"Uplink"};
    return Writer(layout).tuple("Router", {node_id(v.id)});
}

// Only NoPath is tested for, so a reason added to the enum would print as SetBeyondWire until it
// gets a case here.
Form form(control::PassReason r, Layout) {
    return Form{r == control::PassReason::NoPath ? "NoPath" : "SetBeyondWire"};
}

Form form(const control::SetState& s, Layout layout) {
    switch (s.kind) {
    case control::SetState::Kind::ChainsVersion: return Form{"ChainsVersion"};
    case control::SetState::Kind::Other: return Writer(layout).record("Other", {{"held", set_hash(s.held)}});
    // Leaves the switch for the shared return, which also answers for a kind outside the enum.
    case control::SetState::Kind::NotHeld: break;
    }
    return Form{"NotHeld"};
}

Form form(const control::Path& p, Layout layout) {
    return Writer(layout).record("Path", {{"next_hop", node_id(p.next_hop)}, {"hops", value(p.hops)}});
}

Form form(const control::Row& r, Layout layout) {
    const Writer w(layout);
    return w.record("Row", {{"to", form(r.to, layout)},
                            {"prefixes", prefixes(w, r.prefixes)},
                            {"ways", ways(w, r.ways)},
                            {"passed", passed(w, r.passed)}});
}

Form form(const control::Route& r, Layout layout) {
    const Writer w(layout);
    const Form candidates = each(w, r.candidates, [&](const control::Candidate& c) {
        return w.pair(value(std::uint64_t{c.first}), form(c.second, layout));
    });
    return w.record("Route", {{"prefixes", prefixes(w, r.prefixes)},
                              {"candidates", candidates},
                              {"ways", ways(w, r.ways)},
                              {"passed", passed(w, r.passed)}});
}

Form form(const control::Computed& c, Layout layout) {
    const Writer w(layout);
    auto rows = [&](const std::vector<control::Row>& v) {
        return each(w, v, [&](const control::Row& r) { return form(r, layout); });
    };
    auto routes = [&](const std::vector<control::Route>& v) {
        return each(w, v, [&](const control::Route& r) { return form(r, layout); });
    };
    // Vectors of pairs, not maps, so that the entries print in the order the table is walked.
    std::vector<std::pair<Form, Form>> sets, paths;
    for (const auto& [name, state] : c.sets) sets.emplace_back(value(name), form(state, layout));
    for (const auto& [id, path] : c.paths) paths.emplace_back(node_id(id), form(path, layout));
    return w.record("Computed", {{"decide", rows(c.decide)},
                                 {"carry", rows(c.carry)},
                                 {"routes", routes(c.routes)},
                                 {"carry_routes", routes(c.carry_routes)},
                                 {"sets", w.map(sets)},
                                 {"paths", w.map(paths)}});
}

}  // namespace qv::ipc::debug
