/*
 * Renders the resolver's settings, cache and running servers as Form trees. The forms build on one
 * another: a GateResolver leads to a server, the server to its Front or ViewService, and those to
 * their maps, keys and cache entries. Front and ViewService come in by non-const reference because
 * trying a lock changes the mutex. In the Front form each lock is released before the next is
 * tried, so the parts of one output may stem from slightly different moments. Both share one
 * helper for their tables of lookups in flight.
 */
#include "daemon/gate/dns_debug.hpp"

#include <mutex>
#include <shared_mutex>

#include "dns/names.hpp"

namespace qv::daemon::debug {

namespace {

using ipc::debug::value;
using ipc::debug::Writer;

// An address as the number it is: 32 bits for IPv4, 128 for IPv6, in decimal.
Form number(const IpAddr& a) {
    if (a.is_v4()) return value(std::uint64_t{a.v4_u32()});
    // The 16 bytes are joined most significant first into two 64-bit halves, so ::1 gives hi 0 and
    // lo 1.
    std::uint64_t hi = 0, lo = 0;
    for (int i = 0; i < 8; ++i) hi = hi << 8 | a.v6_bytes()[static_cast<std::size_t>(i)];
    for (int i = 8; i < 16; ++i) lo = lo << 8 | a.v6_bytes()[static_cast<std::size_t>(i)];
    // Besides being the short way, this keeps zero out of the loop below, which would produce no
    // digits at all for it.
    if (hi == 0) return value(lo);
    // Long division of hi:lo by 10, by 32-bit halves.
    std::string digits;
    // Most significant part first, since the remainder of each division is carried down into the
    // next part.
    std::uint32_t part[4] = {static_cast<std::uint32_t>(hi >> 32), static_cast<std::uint32_t>(hi),
                             static_cast<std::uint32_t>(lo >> 32), static_cast<std::uint32_t>(lo)};
    auto zero = [&] { return part[0] == 0 && part[1] == 0 && part[2] == 0 && part[3] == 0; };
    while (!zero()) {
        std::uint64_t rest = 0;
        for (auto& p : part) {
            // The carried remainder is at most 9, so cur stays far below 64 bits and its tenth
            // fits back into 32. For 2^64 the parts are 0, 1, 0, 0: the 1 leaves remainder 1, the
            // next part becomes 429496729 with remainder 6, the last 2576980377 with remainder 6,
            // and 6 is the final digit of 18446744073709551616.
            const std::uint64_t cur = rest << 32 | p;
            p = static_cast<std::uint32_t>(cur / 10);
            rest = cur % 10;
        }
        // Each pass yields the lowest digit still left, so digits are put in at the front.
        digits.insert(digits.begin(), static_cast<char>('0' + rest));
    }
    return Form{digits};
}

Form ranges(const Writer& w, const std::vector<dns::AddrRange>& list) {
    std::vector<Form> items;
    for (const auto& r : list) items.push_back(w.pair(number(r.first), number(r.last)));
    return w.list(items);
}

Form views(const Writer& w, const std::vector<dns::View>& list) {
    std::vector<Form> items;
    for (const auto& v : list) items.push_back(form(v, w.layout()));
    return w.list(items);
}

// The same question may be cached under several origins, so the origin is printed as part of the
// key.
Form pair_key(const Writer& w, const dns::CacheKey& k) {
    return w.pair(form(k.origin, w.layout()), form(k.key, w.layout()));
}

template <class Map>
Form in_flight(const Writer& w, std::mutex& lock, const Map& table, auto key_form) {
    // The table's lock is held for the whole walk, because the map must not change under the loop.
    // If it is busy, data stays empty and the writer prints the locked form in place of the
    // entries.
    std::unique_lock l(lock, std::try_to_lock);
    std::optional<Form> data;
    if (l.owns_lock()) {
        std::vector<std::pair<Form, Form>> entries;
        for (const auto& [k, slot] : table) {
            // A slot that is busy hides only its own cell; its key is still listed. The lock lasts
            // to the end of the iteration, so the answer is tested under it, and only whether
            // there is an answer is shown.
            std::unique_lock s(slot->mutex, std::try_to_lock);
            Form cell{"OnceCell(<locked>)"};
            if (s.owns_lock()) cell = Form{slot->answer ? "OnceCell(..)" : "OnceCell(<uninit>)"};
            entries.emplace_back(key_form(k), cell);
        }
        data = w.map(entries);
    }
    return w.tuple("InFlight", {w.locked("Mutex", data, false)});
}

// Only the number of loops is shown, one identical handle for each, and a null pointer gives an
// empty list.
Form tasks(const Writer& w, const dns::Tasks* t) {
    std::vector<Form> handles;
    if (t)
        for (std::size_t i = 0; i < t->loops(); ++i) handles.push_back(Form{"JoinHandle { .. }"});
    return w.tuple("Tasks", {w.list(handles)});
}

}  // namespace

Form form(const config::Resolver& r, Layout layout) {
    const Writer w(layout);
    return w.record("Resolver", {{"here", value(r.here)}, {"sets", w.list_of(r.sets)}});
}

Form form(const dns::View& v, Layout layout) {
    const Writer w(layout);
    return v.router ? w.tuple("Router", {value(*v.router)}) : Form{"Here"};
}

Form form(const dns::Settings& s, Layout layout) {
    const Writer w(layout);
    std::vector<Form> sets;
    // Each set becomes a pair of its prefixes and the views that answer for it.
    for (const auto& e : s.sets) sets.push_back(w.pair(w.list_of(e.prefixes), views(w, e.views)));
    return w.record("Settings",
                    {{"here", value(s.here)}, {"abroad", form(s.abroad, layout)}, {"sets", w.list(sets)}});
}

Form form(const dns::SetRanges& r, Layout layout) {
    const Writer w(layout);
    return w.record("Ranges", {{"v4", ranges(w, r.v4)}, {"v6", ranges(w, r.v6)}});
}

Form form(const dns::Sets& s, Layout layout) {
    const Writer w(layout);
    std::vector<Form> items;
    // The form for the ranges prints only v4 and v6, so the views are added here as the second
    // half of the pair.
    for (const auto& r : s) items.push_back(w.pair(form(r, layout), views(w, r.views)));
    return w.tuple("Sets", {w.list(items)});
}

Form form(const dns::Key& k, Layout layout) {
    const Writer w(layout);
    return w.record("Key", {{"name", w.tuple("Name", {value(dns::key_name_text(k))})},
                            {"query_type", Form{dns::rr_type_name(k.query_type)}},
                            {"query_class", Form{dns::rr_class_name(k.query_class)}},
                            {"dnssec_ok", value(k.dnssec_ok)}});
}

Form form(const dns::Origin& o, Layout layout) {
    const Writer w(layout);
    // The set and view numbers are read for the set kind only. Any kind not named here prints as
    // Chosen.
    switch (o.kind) {
    case dns::Origin::Kind::abroad: return Form{"Abroad"};
    case dns::Origin::Kind::set: return w.tuple("Set", {value(o.set), value(o.view)});
    default: return Form{"Chosen"};
    }
}

Form form(const dns::Entry& e, Layout layout) {
    const Writer w(layout);
    std::vector<Form> bytes;
    // Each byte is widened to an integer so that it prints as a number, and it gets a Form of its
    // own, so the output grows with the size of the stored message.
    for (auto b : e.wire) bytes.push_back(value(std::uint64_t{b}));
    // The clock's count is brought to nanoseconds and then split: 2,500,000,000 becomes 2 s and
    // 500,000,000 ns.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(e.since.time_since_epoch()).count();
    return w.record("Entry",
                    {{"wire", w.list(bytes)},
                     {"since", ipc::debug::instant("Instant", ns / 1'000'000'000,
                                                   static_cast<std::uint32_t>(ns % 1'000'000'000), layout)},
                     {"ttl", value(e.ttl)},
                     {"used", value(e.used)}});
}

// Takes no lock itself; the caller must keep the cache from changing, as the Front form does by
// holding cache_lock.
Form form(const dns::Cache& c, Layout layout) {
    const Writer w(layout);
    std::vector<std::pair<Form, Form>> entries;
    std::vector<std::pair<Form, Form>> by_use;
    // Walking by_use gives both maps the same order. An entry is printed only if by_use names its
    // key, and a key that has no entry appears under by_use alone.
    for (const auto& [use, key] : c.by_use) {
        by_use.emplace_back(value(use), pair_key(w, key));
        if (auto it = c.entries.find(key); it != c.entries.end())
            entries.emplace_back(pair_key(w, key), form(it->second, layout));
    }
    return w.record("Cache", {{"entries", w.map(entries)},
                              {"by_use", w.map(by_use)},
                              {"uses", value(c.uses)},
                              {"bytes", value(std::uint64_t{c.bytes})},
                              {"limit", value(std::uint64_t{c.limit})}});
}

Form form(dns::Front& f, Layout layout) {
    const Writer w(layout);
    // An optional still empty at the end means that its lock was busy, and w.locked turns that
    // into the locked form.
    std::optional<Form> abroad, sets, routers, cache;
    // Shared locks let other readers carry on while the text is built; only a writer has to wait.
    if (std::shared_lock l(f.abroad_lock, std::try_to_lock); l.owns_lock()) abroad = form(f.abroad, layout);
    // Two kinds of absence are kept apart: a busy lock leaves the optional empty, while a free
    // lock with no sets stores a none form.
    if (std::shared_lock l(f.sets_lock, std::try_to_lock); l.owns_lock())
        sets = f.sets ? w.some(form(*f.sets, layout)) : w.none();
    if (std::shared_lock l(f.routers_lock, std::try_to_lock); l.owns_lock()) routers = w.map_of(f.routers);
    if (std::unique_lock l(f.cache_lock, std::try_to_lock); l.owns_lock()) cache = form(f.cache, layout);
    return w.record("Front", {{"network", ipc::debug::network_id(f.network)},
                              {"device", value(f.device)},
                              {"here", value(f.here)},
                              {"abroad", w.locked("RwLock", abroad, false)},
                              {"sets", w.locked("RwLock", sets, false)},
                              {"routers", w.locked("RwLock", routers, false)},
                              {"given_up", Form{"GivenUp"}},
                              {"cache", w.locked("Mutex", cache, false)},
                              {"in_flight", in_flight(w, f.in_flight_lock, f.in_flight,
                                                      [&](const dns::Key& k) { return form(k, layout); })}});
}

Form form(dns::ViewService& v, Layout layout) {
    const Writer w(layout);
    std::optional<Form> askers;
    if (std::shared_lock l(v.askers_lock, std::try_to_lock); l.owns_lock()) askers = w.set_of(v.askers);
    return w.record("ViewService",
                    {{"here", value(v.here)},
                     {"askers", w.locked("RwLock", askers, false)},
                     {"in_flight",
                      in_flight(w, v.in_flight_lock, v.in_flight, [&](const dns::ViewService::Question& q) {
                          // The question itself is reduced to its transport and its size, so two
                          // different questions of equal length over the same transport show the
                          // same key.
                          return w.pair(Form{q.first == dns::Transport::udp ? "Udp" : "Tcp"},
                                        value(std::uint64_t{q.second.size()}));
                      })}});
}

Form form(const dns::FrontServer& s, Layout layout) {
    const Writer w(layout);
    return w.record("FrontServer", {{"front", s.front ? form(*s.front, layout) : w.none()},
                                    {"_tasks", tasks(w, s._tasks.get())}});
}

Form form(const dns::ViewServer& s, Layout layout) {
    const Writer w(layout);
    return w.record("ViewServer", {{"view", s.view ? form(*s.view, layout) : w.none()},
                                   {"_tasks", tasks(w, s._tasks.get())}});
}

Form form(const gate::GateResolver& r, Layout layout) {
    const Writer w(layout);
    // The front is tested first, so it is the one printed if both are set.
    if (r.front) return w.tuple("Front", {form(*r.front, layout)});
    if (r.views) return w.tuple("Views", {form(*r.views, layout)});
    return w.none();
}

}  // namespace qv::daemon::debug
