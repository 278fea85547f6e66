/*
 * Builds printable forms of the access router's records by walking them downwards: a Router's form
 * asks for those of its routes, sets and plan, and these end in leaf values made by ipc::debug.
 * The functions make a Writer from the layout they are given and pass that layout, not the writer,
 * on to nested forms. The templates at the top turn lists of records into list forms. Nothing is
 * kept between calls, so a form depends on its arguments alone.
 */
#include "daemon/access/debug.hpp"

#include <array>
#include <functional>
#include <map>

#include "ipc/debug_control.hpp"
#include "ipc/debug_routes.hpp"

namespace qv::daemon::access::debug {
namespace {

using ipc::debug::node_id;
using ipc::debug::set_hash;
using ipc::debug::value;
using ipc::debug::Writer;

// Applies `one` to the items in their order and hands the finished forms to the writer together;
// an empty list still goes through w.list, with no forms.
template <class L, class F>
Form each(const Writer& w, const L& items, F&& one) {
    std::vector<Form> forms;
    for (const auto& x : items) forms.push_back(one(x));
    return w.list(forms);
}

template <class L>
Form forms_of(const Writer& w, const L& items) {
    // `form` is looked up among the overloads declared before this template, which are those in
    // the header. The records live outside this namespace, so an overload declared further down in
    // this file would not be found.
    return each(w, items, [&](const auto& x) { return form(x, w.layout()); });
}

Form prefixes(const Writer& w, const SharedList<IpPrefix>& list) {
    // The lambda settles the argument's type: `value` takes many types, and such a name cannot be
    // handed over as `one` by itself.
    return each(w, list, [](const IpPrefix& p) { return value(p); });
}

Form texts(const Writer& w, const std::vector<std::string>& names) { return w.list_of(names); }

Form planned_list(const Writer& w, const std::vector<Planned>& list) { return forms_of(w, list); }

}  // namespace

Form form(const Set& s, Layout layout) {
    const Writer w(layout);
    return w.record("Set", {{"name", value(s.name)},
                            {"prefixes", prefixes(w, s.prefixes)},
                            {"hash", set_hash(s.hash)}});
}

Form form(const RouteTarget& t, Layout layout) {
    const Writer w(layout);
    // is_prefix() picks the accessor, so only the one that fits the target's kind is called.
    return t.is_prefix() ? w.tuple("Prefix", {value(t.prefix())}) : w.tuple("Set", {value(t.set_name())});
}

Form form(const RouteHop& h, Layout layout) {
    // An uplink hop has no router name, so it must be ruled out before the dereference below.
    if (h.is_uplink()) return Form{"Uplink"};
    return Writer(layout).tuple("Router", {value(*h.router)});
}

Form form(const RouterRoute& r, Layout layout) {
    const Writer w(layout);
    return w.record("RouterRoute", {{"to", form(r.to, layout)}, {"via", forms_of(w, r.via)}});
}

Form written_form(const std::vector<SharedList<IpPrefix>>& destinations, Layout layout) {
    // As the table is built: per family (IPv4 first), longest first, by network address; a later
    // route naming the same prefix takes its entry.
    std::array<std::map<std::uint8_t, std::map<IpAddr, std::size_t>, std::greater<>>, 2> by_len;
    for (std::size_t i = 0; i < destinations.size(); ++i)
        for (const auto& p : destinations[i])
            by_len[p.family() == Family::v4 ? 0 : 1][p.len()][p.masked().addr()] = i;
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> entries;
    for (const auto& family : by_len)
        for (const auto& [len, at] : family)
            for (const auto& [addr, route] : at)
                entries.emplace_back(value(IpPrefix(addr, len)), value(std::uint64_t{route}));
    return w.tuple("Written", {w.map(entries)});
}

Form form(const Uplink& u, Layout layout) {
    return Writer(layout).record("Uplink", {{"table", value(u.table)},
                                            {"ipv4", value(u.ipv4)},
                                            {"floating", value(u.floating)}});
}

Form form(const KernelWay& k, Layout layout) {
    switch (k.kind) {
    // The braces give `w` a scope of its own; without them the later case labels would jump past
    // its initialisation, which C++ forbids.
    case KernelWay::Kind::routers: {
        const Writer w(layout);
        return w.tuple("Routers", {texts(w, k.routers)});
    }
    case KernelWay::Kind::uplink: return Form{"Uplink"};
    // Leaves the switch for the return at the end, which also answers for a kind outside the
    // enumerators, so that every path returns a form.
    case KernelWay::Kind::unreachable: break;
    }
    return Form{"Unreachable"};
}

Form form(const SetsPlan& p, Layout layout) {
    const Writer w(layout);
    std::vector<Form> withheld;
    // Withheld entries are numbers and print as such, while `left_out` below is handed over as it
    // is.
    for (auto i : p.withheld) withheld.push_back(value(std::uint64_t{i}));
    return w.record("SetsPlan", {{"withheld", w.set(withheld)}, {"left_out", w.list_of(p.left_out)}});
}

Form form(const Kernel& k, Layout layout) {
    const Writer w(layout);
    std::vector<Form> into_interface, into_vrf, uplinks, unheld;
    for (const auto& [table, p] : k.into_interface) into_interface.push_back(w.pair(value(table), value(p)));
    // The VRF's entries also name the way's table they point at.
    for (const auto& [table, p, way] : k.into_vrf)
        into_vrf.push_back(w.tuple("", {value(table), value(p), value(way)}));
    for (const auto& u : k.uplinks) uplinks.push_back(form(u, layout));
    for (const auto& [member, set] : k.unheld) unheld.push_back(w.pair(value(member), value(set)));
    // `why` is a list of name lists, hence the nested call: the inner one makes a list of each
    // entry's names, the outer one a list of those.
    const Form why = each(w, k.why, [&](const std::vector<std::string>& names) { return texts(w, names); });
    return w.record("Kernel", {{"into_interface", w.set(into_interface)},
                               {"into_vrf", w.set(into_vrf)},
                               {"carry_unreachable", w.set_of(k.carry_unreachable)},
                               {"ways", forms_of(w, k.ways)},
                               {"uplinks", w.set(uplinks)},
                               {"sets", form(k.sets, layout)},
                               {"why", why},
                               {"unheld", w.set(unheld)}});
}

Form form(const Planned& p, Layout layout) {
    const Writer w(layout);
    // Qualified because a control route's form belongs to ipc::debug; the plain name finds this
    // namespace's overloads, which take access records.
    return w.record("Planned", {{"route", ipc::debug::form(p.route, layout)},
                                {"table", w.optional(p.table)},
                                {"next_hop", w.optional(p.next_hop)},
                                {"uplink", value(p.uplink)}});
}

Form form(const Computing& c, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> names, chain;
    // The two maps have different keys: `names` goes from node id to name, `chain` from set name
    // to hash, so each needs its own pair of converters.
    for (const auto& [id, name] : c.names) names.emplace_back(node_id(id), value(name));
    for (const auto& [set, hash] : c.chain) chain.emplace_back(value(set), set_hash(hash));
    return w.record("Computing",
                    {{"decide", planned_list(w, c.decide)},
                     {"carry", planned_list(w, c.carry)},
                     {"names", w.map(names)},
                     {"rows",
                      each(w, c.rows, [&](const control::Row& r) { return ipc::debug::form(r, layout); })},
                     {"chain", w.map(chain)}});
}

Form form(const ComputedNow& c, Layout layout) {
    const Writer w(layout);
    return w.record("ComputedNow", {{"table", c.table ? ipc::debug::form(*c.table, layout) : w.none()},
                                    {"took", value(c.took)}});
}

Form form(const Router& r, Layout layout) {
    const Writer w(layout);
    // The record of what the tables hold (`installed`, `installed_uplinks`) is not among these
    // fields, so two routers that differ only there print alike.
    return w.record("Router",
                    {{"routes", forms_of(w, r.routes)},
                     {"sets", forms_of(w, r.sets)},
                     {"held", forms_of(w, r.held)},
                     {"destinations", each(w, r.destinations, [&](const auto& d) { return prefixes(w, d); })},
                     {"written", written_form(r.destinations, layout)},
                     {"computing", r.computing ? w.some(form(*r.computing, layout)) : w.none()},
                     {"decide", value(r.decide)},
                     {"carry", value(r.carry)},
                     {"tables", value(r.tables)}});
}

}  // namespace qv::daemon::access::debug
