/*
 * Turns data plane values into debug text. Each overload of one function picks a name for the
 * value's kind and leaves the layout to a shared writer. The text functions at the end call these
 * overloads with the default layout, so log records and reports share one wording.
 */
#include "dataplane/debug.hpp"

#include "dataplane/engine.hpp"
#include "p2p/socket_addr.hpp"

namespace qv::dataplane::debug {

using ipc::debug::node_id;
using ipc::debug::value;
using ipc::debug::Writer;

Form form(const Stats& s, Layout layout) {
    std::vector<std::pair<std::string_view, Form>> fields;
    // Names and order come from stats_counters(), so a counter added there appears here too.
    for (const auto& [name, count] : stats_counters(s)) fields.emplace_back(name, value(count));
    return Writer(layout).record("Stats", fields);
}

Form form(const Engine& e, Layout layout) { return ipc::debug::engine(form(e.stats, layout), layout); }

Form form(const PathAddress& p, Layout layout) {
    const Writer w(layout);
    switch (p.kind) {
    case PathAddress::Kind::direct: return w.tuple("Direct", {Form{p2p::socket_addr_text(p.socket)}});
    // A relay's URL may carry credentials, which its form leaves out.
    case PathAddress::Kind::relay: return w.tuple("Relay", {ipc::debug::url_text(p.text)});
    case PathAddress::Kind::other: break;
    }
    return w.tuple("Other", {value(p.text)});
}

Form form(const PeerConfigError& e, Layout layout) {
    const Writer w(layout);
    using K = PeerConfigError::Kind;
    switch (e.kind) {
    case K::duplicate_endpoint: return w.tuple("DuplicateEndpoint", {node_id(e.id)});
    case K::duplicate_address: return w.tuple("DuplicateAddress", {value(e.address)});
    case K::self_as_peer: return w.tuple("SelfAsPeer", {node_id(e.id)});
    case K::duplicate_route: return w.tuple("DuplicateRoute", {value(e.prefix)});
    case K::outside_overlay: return w.tuple("OutsideOverlay", {value(e.address)});
    // Leaves the switch for the return below it, which gives the function a result on every path.
    case K::routed_peer: break;
    }
    return w.tuple("RoutedPeer", {value(e.name)});
}

Form form(const IcmpError& e, Layout layout) {
    // An mtu of 1280 reads TooBig { mtu: 1280 }; the other kind carries no value and is a bare
    // name.
    if (e.kind == IcmpError::Kind::too_big) return Writer(layout).record("TooBig", {{"mtu", value(e.mtu)}});
    return Form{"HostUnreachable"};
}

}  // namespace qv::dataplane::debug

namespace qv::dataplane {

std::string stats_debug_text(const Stats& s) { return debug::form(s).text; }
std::string path_text(const PathAddress& address) { return debug::form(address).text; }
std::string IcmpError::debug_text() const { return debug::form(*this).text; }

}  // namespace qv::dataplane
