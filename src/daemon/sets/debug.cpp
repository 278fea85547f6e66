#include "daemon/sets/debug.hpp"

#include "daemon/access/debug.hpp"

namespace qv::daemon::sets::debug {

using ipc::debug::node_id;
using ipc::debug::set_hash;
using ipc::debug::value;
using ipc::debug::Writer;

Form form(const AskOutcome& a, Layout layout) {
    const Writer w(layout);
    if (const auto* u = std::get_if<ipc::AskedUnreachable>(&a))
        return w.tuple("Unreachable", {value(u->why)});
    if (const auto* r = std::get_if<ipc::AskedRefused>(&a)) return w.tuple("Refused", {value(r->why)});
    return Form{std::holds_alternative<ipc::AskedNotServing>(a) ? "NotServing" : "NotHeld"};
}

Form form(const FetchedSet& f, Layout layout) {
    const Writer w(layout);
    return w.record("Fetched", {{"set", access::debug::form(f.set, layout)}, {"from", w.optional(f.from)}});
}

Form form(const Waiting& waiting, Layout layout) {
    const Writer w(layout);
    std::vector<Form> asked;
    for (const auto& [router, outcome] : waiting.asked)
        asked.push_back(w.pair(value(router), form(outcome, layout)));
    return w.record("Waiting", {{"hash", set_hash(waiting.hash)}, {"asked", w.list(asked)}});
}

Form form(const ChainView& c, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> named, sets, names;
    for (const auto& [name, n] : c.named) {
        std::vector<Form> members;
        for (const auto& id : n.members) members.push_back(node_id(id));
        named.emplace_back(value(name), w.pair(set_hash(n.hash), w.list(members)));
    }
    for (const auto& [name, hash] : c.sets) sets.emplace_back(value(name), set_hash(hash));
    for (const auto& [id, name] : c.names) names.emplace_back(node_id(id), value(name));
    return w.record("ChainView", {{"named", w.map(named)}, {"sets", w.map(sets)}, {"names", w.map(names)}});
}

Form form(const Kept& k, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> fetched, waiting;
    for (const auto& [name, f] : k.fetched) fetched.emplace_back(value(name), form(f, layout));
    for (const auto& [name, x] : k.waiting) waiting.emplace_back(value(name), form(x, layout));
    std::vector<Form> said;
    for (const auto& h : k.said) said.push_back(set_hash(h));
    return w.record("Kept", {{"chain", k.chain ? w.some(form(*k.chain, layout)) : w.none()},
                             {"fetched", w.map(fetched)},
                             {"waiting", w.map(waiting)},
                             {"said", w.set(said)}});
}

}  // namespace qv::daemon::sets::debug
