#include "daemon/sets/debug.hpp"

#include "daemon/access/debug.hpp"
#include "daemon/membership/debug.hpp"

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

Form form(const Served& s, Layout layout) {
    const Writer w(layout);
    std::vector<Form> hashes;
    for (const auto& h : s.hashes) hashes.push_back(set_hash(h));
    const Form store =
        s.store ? w.record("Store", {{"blobs", value(std::uint64_t{s.store->size()})}}, true) : w.none();
    return w.tuple("Served", {w.pair(w.set(hashes), store)});
}

Form form(const ServedCell& c, Layout layout) {
    const auto served = c.get();
    const Writer w(layout);
    return w.tuple("ServedCell", {served ? form(*served, layout) : w.none()});
}

Form form(const SetServer& s, Layout layout) {
    const Writer w(layout);
    return w.record("SetServer",
                    {{"served", s.served ? form(*s.served, layout) : w.none()},
                     {"permits",
                      s.permits
                          ? w.record("Permits", {{"available", value(std::uint64_t{s.permits->available()})}})
                          : w.none()},
                     {"stream_limit", value(std::chrono::nanoseconds(s.stream_limit))}});
}

Form form(const SetServerSlot& s, Layout layout) {
    const Writer w(layout);
    const auto server = s.get();
    return w.tuple("SetServerSlot", {server ? w.some(form(*server, layout)) : w.none()});
}

Form form(const SetKeeper& k, Layout layout) {
    const Writer w(layout);
    const Form endpoint =
        k.endpoint ? w.some(w.record("Endpoint", {{"id", node_id(k.endpoint->id())}}, true)) : w.none();
    const Form limits = w.record("AskLimits", {{"connect", value(std::chrono::nanoseconds(k.limits.connect))},
                                               {"fetch", value(std::chrono::nanoseconds(k.limits.fetch))}});
    return w.record("SetKeeper",
                    {{"endpoint", endpoint},
                     {"dir", value(k.dir.string())},
                     {"links", k.links ? w.some(daemon::debug::form(*k.links, layout)) : w.none()},
                     {"gate", k.gate ? w.some(Form{"SetsGate"}) : w.none()},
                     {"served", k.served ? form(*k.served, layout) : w.none()},
                     {"kept", form(k.kept, layout)},
                     {"wake", w.record("Watch", {{"version", value(k.wake.version())}})},
                     {"limits", limits},
                     {"files_written", value(std::uint64_t{k.files_written.load()})},
                     {"files_removed", value(std::uint64_t{k.files_removed.load()})},
                     {"store_builds", value(std::uint64_t{k.store_builds.load()})},
                     {"handed", value(std::uint64_t{k.handed.load()})}});
}

}  // namespace qv::daemon::sets::debug

namespace qv::daemon::sets {

std::string keeper_debug_text(SetKeeper& keeper) { return debug::form(keeper).text; }

}  // namespace qv::daemon::sets
