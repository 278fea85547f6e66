/*
 * Builds printable Form trees from the membership's live structures, each overload assembling a
 * record from the forms of its parts. Printing a Membership descends through its admission table,
 * its state and its link channels, with the chosen layout handed down on the way. A Writer made
 * from that layout builds the records, maps and lists, while small helpers turn instants, optional
 * times and sets of ids into forms. Parts that are absent print as none, so a half-built
 * membership can be printed too.
 */
#include "daemon/membership/debug.hpp"

#include <algorithm>
#include <chrono>

namespace qv::daemon::debug {

using ipc::debug::form;

namespace {

using ipc::debug::node_id;
using ipc::debug::value;
using ipc::debug::Writer;

// Splits the time since the clock's epoch into whole seconds and the rest: 2'500'000'000 ns
// becomes 2 and 500'000'000. The steady clock's epoch is unspecified, so the figures serve only to
// compare instants with one another.
Form instant(Instant t, Layout layout) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return ipc::debug::instant("Instant", ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000),
                               layout);
}

// An unset time prints as none, which keeps "not scheduled" apart from a deadline that has already
// passed.
Form optional_instant(const Writer& w, const std::optional<Instant>& t) {
    return t ? w.some(instant(*t, w.layout())) : w.none();
}

// The membership's reply and ask: when each is due.
Form reply(const Writer& w, const std::optional<Instant>& due) {
    return w.record("Reply", {{"due", optional_instant(w, due)}});
}

// A std::set is already ordered by id, so nothing is sorted here.
Form ids(const Writer& w, const std::set<p2p::NodeId>& set) {
    std::vector<Form> items;
    for (const auto& id : set) items.push_back(node_id(id));
    return w.set(items);
}

// Copies the keys but only points at the values, so the map must stay alive and unchanged while
// the result is in use. Keys are unique in the map, so comparing them alone settles the order.
template <class K, class V, class H>
std::vector<std::pair<K, const V*>> sorted(const std::unordered_map<K, V, H>& m) {
    std::vector<std::pair<K, const V*>> out;
    out.reserve(m.size());
    for (const auto& [k, v] : m) out.emplace_back(k, &v);
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return out;
}

// A watch channel as the async runtime holds it: its value and version, or, while a setter
// holds its lock, "<locked>".
template <class T, class F>
Form watch(const Writer& w, const async::Watch<T>& channel, F&& each) {
    // Value and version come from the same attempt, so the version printed belongs to the value
    // beside it.
    const auto held = channel.try_get();
    if (!held) return w.record("Watch", {{"value", ipc::debug::value("<locked>")}}, true);
    return w.record("Watch", {{"value", each(held->value)}, {"version", value(held->version)}});
}

// Keeps the map's own iteration order, unlike the hash maps below, which go through sorted().
Form records_map(const Writer& w, const LinkRecordMap& records) {
    std::vector<std::pair<Form, Form>> entries;
    for (const auto& [id, r] : records) entries.emplace_back(node_id(id), form(r, w.layout()));
    return w.map(entries);
}

}  // namespace

Form form(const config::Hint& h, Layout layout) {
    const Writer w(layout);
    // The relay has two layers, and both must be set before the inner value is read; if either is
    // empty the field prints as none.
    return w.record("Hint", {{"name", value(h.name)},
                             {"relay", h.relay && *h.relay ? w.some(value(**h.relay)) : w.none()},
                             {"direct", w.list_of(h.direct)}});
}

Form local_form(const std::vector<config::Hint>& hints, Layout layout) {
    const Writer w(layout);
    std::vector<Form> items;
    for (const auto& h : hints) items.push_back(form(h, layout));
    return w.record("Local", {{"hints", w.list(items)}});
}

Form form(const LinkRecord& r, Layout layout) {
    const Writer w(layout);
    return w.record("Record", {{"wires", ids(w, r.wires)},
                               {"time", value(r.time)},
                               {"arrived", instant(r.arrived, layout)}});
}

Form form(const LinkStore& s, Layout layout) {
    const Writer w(layout);
    return w.record("LinkStore", {{"records", records_map(w, s.records)}});
}

Form form(const Links& l, Layout layout) {
    const Writer w(layout);
    // Called by watch() only when the channel's value could be taken. Each channel is tried on its
    // own, so a locked one costs its own field while the other two still print.
    auto set = [&](const std::set<p2p::NodeId>& v) { return ids(w, v); };
    return w.record("Links",
                    {{"routers", watch(w, l.routers, set)},
                     {"wires", watch(w, l.wires, set)},
                     {"records", watch(w, l.records, [&](const auto& r) { return records_map(w, r); })}});
}

Form form(const RecordDue& r, Layout layout) {
    const Writer w(layout);
    return w.record("RecordDue", {{"due", optional_instant(w, r.due)},
                                  {"last", optional_instant(w, r.last)},
                                  {"time", value(r.time)},
                                  {"asking_until", optional_instant(w, r.asking_until)},
                                  {"news", value(r.news)}});
}

Form form(const AdmissionTable& t, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> roles, admitted;
    for (const auto& [id, role] : sorted(t.roles))
        roles.emplace_back(node_id(id), Form{*role == Role::Member ? "Member" : "Access"});
    for (const auto& [id, conns] : sorted(t.admitted)) {
        // The connections are the endpoint's; a handle shows only whether its connection is still there.
        std::vector<Form> handles;
        // expired() tests the handle without locking it, so printing never prolongs a connection's
        // life.
        for (const auto& c : *conns) handles.push_back(Form{c.expired() ? "Gone" : "Connection"});
        admitted.emplace_back(node_id(id), w.list(handles));
    }
    // sorted() takes maps only, so the ids of this hash set are copied out and sorted here.
    std::vector<p2p::NodeId> hinted(t.hinted.begin(), t.hinted.end());
    std::sort(hinted.begin(), hinted.end());
    std::vector<Form> hinted_forms;
    for (const auto& id : hinted) hinted_forms.push_back(node_id(id));
    return w.record("Table", {{"roles", w.map(roles)},
                              {"admitted", w.map(admitted)},
                              {"hinted", w.set(hinted_forms)}});
}

Form form(const Admission& a, Layout layout) {
    const Writer w(layout);
    const auto& shared = a.table();
    // The address book is the endpoint's, which gives it no form of its own.
    return w.record("Admission",
                    {{"table", shared ? form(shared->table, layout) : w.none()},
                     {"hints", a.lookup() ? w.some(w.record("AddressBook", {}, true)) : w.none()}});
}

Form form(const MembershipState& s, Layout layout) {
    const Writer w(layout);
    auto number = [&](const std::optional<std::uint64_t>& n) { return w.optional(n); };
    std::vector<std::pair<Form, Form>> announcements;
    // Each announcement prints as an unnamed tuple: the message, the time number kept with it, and
    // the instant on this node's monotonic clock at which it was stored. The two times come from
    // different scales and cannot be compared.
    for (const auto& [id, e] : sorted(s.announcements)) {
        announcements.emplace_back(node_id(id), w.tuple("", {form(e->announce, layout), value(e->time),
                                                             instant(e->stored, layout)}));
    }
    return w.record("State", {{"chain", form(s.chain, layout)},
                              {"news_from", number(s.news_from)},
                              {"announcements", w.map(announcements)},
                              {"reply", reply(w, s.reply)},
                              {"reply_from", number(s.reply_from)},
                              {"ask", reply(w, s.ask)},
                              {"fork_reported", number(s.fork_reported)},
                              {"links", form(s.links, layout)},
                              {"record", form(s.record, layout)}});
}

// The state's form is built whole inside with_state(), so its fields come from a single visit. Two
// fields are called "links": the one within the state is the store of records, the outer one the
// watch channels through which links are published.
Form form(const Membership& m, Layout layout) {
    const Writer w(layout);
    std::vector<Form> listeners;
    for (const auto& l : m.listeners()) listeners.push_back(l ? value(l->describe()) : w.none());
    // ipc::debug::secret_key() is given no argument, so the key itself is never handed to the
    // printing code. The path, by contrast, is printed in full.
    return w.record("Membership",
                    {{"me", node_id(m.me())},
                     {"network", ipc::debug::network_id(m.network())},
                     {"secret_key", ipc::debug::secret_key()},
                     {"path", value(m.path().string())},
                     {"started", instant(m.started(), layout)},
                     {"announce_interval", value(std::chrono::nanoseconds(m.announce_interval()))},
                     {"local", local_form(m.hints(), layout)},
                     {"admission", m.admission() ? form(*m.admission(), layout) : w.none()},
                     {"state", m.with_state([&](const MembershipState& s) { return form(s, layout); })},
                     {"listeners", w.list(listeners)},
                     {"gossip", m.gossip_sender() ? w.some(w.record("GossipTopic", {}, true)) : w.none()},
                     {"links", m.links() ? w.some(form(*m.links(), layout)) : w.none()},
                     {"stopped", value(m.stopped())}});
}

Form form(const streams::StreamExit& e, Layout layout) {
    const Writer w(layout);
    // `membership` is a callable and may be empty: it is tested first, then called to obtain the
    // definition as it stands now.
    const Form membership = e.membership ? ipc::debug::form(e.membership(), layout) : w.none();
    // The limits are converted to nanoseconds so that all three reach value() as the same duration
    // type.
    const Form limits =
        w.record("ExitLimits", {{"request", value(std::chrono::nanoseconds(e.limits.request))},
                                {"lookup", value(std::chrono::nanoseconds(e.limits.lookup))},
                                {"connect", value(std::chrono::nanoseconds(e.limits.connect))}});
    return w.record("StreamExit", {{"me", node_id(e.me)}, {"membership", membership}, {"limits", limits}});
}

}  // namespace qv::daemon::debug
