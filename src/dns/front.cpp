/*
 * Answers DNS questions from a cache or from upstream servers seen through views.
 * dns_answer_question decodes a question, front_lookup resolves it and fits the answer to the
 * request, and encode_bounded cuts it to the transport's size. On a cache miss shared_fill lets
 * one asker run fill while the others wait; fill asks abroad first and then, if set_choose names a
 * set, that set's views in order. The view service uses the same sharing but passes the resolver's
 * bytes on without decoding them. Configuration is read as snapshots under short locks, and no
 * lock is held across a co_await.
 */
#include "dns/front.hpp"

#include <algorithm>
#include <chrono>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <ldns/ldns.h>

#include "base/endian.hpp"
#include "base/log.hpp"
#include "base/mix.hpp"
#include "control/addressing.hpp"
#include "dns/upstream.hpp"

namespace qv::dns {
namespace {

constexpr std::string_view kTarget = "quorvanetd::resolver";
// For one question to one view of a set. Views are asked one after another, so three silent ones
// take up to 6 s.
constexpr std::chrono::milliseconds kSetLimit{2000};
constexpr std::uint32_t kFailedLifetime = 5;

std::string limit_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

// Takes ownership of `list`. The packet does not free a list that is replaced, so the old one is
// freed first, and the header's count is kept apart from the list and has to be set with it.
void replace_section(ldns_pkt* p, ldns_pkt_section section, ldns_rr_list* list) {
    switch (section) {
    case LDNS_SECTION_QUESTION:
        ldns_rr_list_deep_free(ldns_pkt_question(p));
        ldns_pkt_set_question(p, list);
        ldns_pkt_set_qdcount(p, static_cast<std::uint16_t>(ldns_rr_list_rr_count(list)));
        break;
    case LDNS_SECTION_ANSWER:
        ldns_rr_list_deep_free(ldns_pkt_answer(p));
        ldns_pkt_set_answer(p, list);
        ldns_pkt_set_ancount(p, static_cast<std::uint16_t>(ldns_rr_list_rr_count(list)));
        break;
    case LDNS_SECTION_AUTHORITY:
        ldns_rr_list_deep_free(ldns_pkt_authority(p));
        ldns_pkt_set_authority(p, list);
        ldns_pkt_set_nscount(p, static_cast<std::uint16_t>(ldns_rr_list_rr_count(list)));
        break;
    default:
        ldns_rr_list_deep_free(ldns_pkt_additional(p));
        ldns_pkt_set_additional(p, list);
        ldns_pkt_set_arcount(p, static_cast<std::uint16_t>(ldns_rr_list_rr_count(list)));
        break;
    }
}

// EDNS as this server writes it: version 0, extended RCODE 0, payload 1232, no options.
void set_edns(ldns_pkt* p, bool present, bool dnssec_ok) {
    // The fields directly: ldns's getter of the option list parses the data into a new list.
    if (ldns_rdf* data = p->_edns_data) {
        p->_edns_data = nullptr;
        ldns_rdf_deep_free(data);
    }
    if (ldns_edns_option_list* list = p->_edns_list) {
        p->_edns_list = nullptr;
        ldns_edns_option_list_deep_free(list);
    }
    ldns_pkt_set_edns_udp_size(p, present ? kEdnsPayload : 0);
    ldns_pkt_set_edns_extended_rcode(p, 0);
    ldns_pkt_set_edns_version(p, 0);
    ldns_pkt_set_edns_z(p, 0);
    ldns_pkt_set_edns_do(p, present && dnssec_ok);
    // Written in both cases, so that a message which came with EDNS loses it when the asker used
    // none.
    p->_edns_present = present ? 1 : 0;
}

Message error_answer(std::uint8_t rcode) {
    Message m;
    ldns_pkt_set_qr(m.get(), true);
    ldns_pkt_set_rcode(m.get(), rcode);
    return m;
}

// Built from the key alone, so nothing else of the asker's message goes upstream and the reply
// suits every asker with the same key.
Result<Message> query_for(const Key& key, std::uint16_t id) {
    Message q;
    ldns_pkt* p = q.get();
    ldns_pkt_set_id(p, id);
    ldns_pkt_set_opcode(p, LDNS_PACKET_QUERY);
    ldns_pkt_set_rd(p, true);
    ldns_rr* rr = ldns_rr_new();
    if (!rr) return fail("encoding the question");
    ldns_rr_set_question(rr, true);
    ldns_rr_set_owner(rr, ldns_rdf_new_frm_data(LDNS_RDF_TYPE_DNAME, key.name.size(), key.name.data()));
    ldns_rr_set_type(rr, static_cast<ldns_rr_type>(key.query_type));
    ldns_rr_set_class(rr, static_cast<ldns_rr_class>(key.query_class));
    ldns_rr_list* list = ldns_rr_list_new();
    ldns_rr_list_push_rr(list, rr);
    replace_section(p, LDNS_SECTION_QUESTION, list);
    // EDNS is sent whether the asker used it or not; the DNSSEC flag changes the reply, which is
    // why it is part of the key.
    set_edns(p, true, key.dnssec_ok);
    return q;
}

asio::awaitable<Result<Message>> exchange(Forwarder forward, Bytes query, Target target, std::uint16_t id,
                                          Key key) {
    auto first = co_await forward(query, target, id, Transport::udp);
    if (!first) co_return std::unexpected(std::move(first).error());
    auto reply = Message::decode(*first);
    if (!reply) co_return std::unexpected(std::move(reply).error().context("the answer is not DNS"));
    if (reply->truncated()) {
        auto again = co_await forward(std::move(query), target, id, Transport::tcp);
        if (!again) co_return std::unexpected(std::move(again).error());
        reply = Message::decode(*again);
        if (!reply) co_return std::unexpected(std::move(reply).error().context("the answer is not DNS"));
    }
    auto echoed = key_of(*reply);
    // An id has only 16 bits, so the echoed question is compared too. The DNSSEC flag is left out,
    // as it belongs to EDNS and not to the question.
    if (!echoed || echoed->name != key.name || echoed->query_type != key.query_type ||
        echoed->query_class != key.query_class)
        co_return std::unexpected(Error("the answer is to another question"));
    // As errors these are not cached by front_ask_view and let fill try the next view; NXDOMAIN
    // and the rest pass as answers.
    if (reply->rcode() == kServFail) co_return std::unexpected(Error("SERVFAIL"));
    if (reply->rcode() == kRefused) co_return std::unexpected(Error("REFUSED"));
    co_return std::move(*reply);
}

// Whether the answer's addresses of the question's type all lie in the set: a NOERROR answer
// with at least one such record (CNAMEs and the rest do not count).
bool answer_in_set(const Message& answer, std::uint16_t type, const SetRanges& set) {
    if (answer.rcode() != kNoError) return false;
    const ldns_rr_list* list = ldns_pkt_answer(answer.get());
    bool any = false;
    for (std::size_t i = 0; i < ldns_rr_list_rr_count(list); ++i) {
        const ldns_rr* rr = ldns_rr_list_rr(list, i);
        if (ldns_rr_get_type(rr) != type || ldns_rr_rd_count(rr) != 1) continue;
        const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
        const std::uint8_t* data = ldns_rdf_data(rdf);
        std::optional<IpAddr> a;
        if (type == kTypeA && ldns_rdf_size(rdf) == 4) a = IpAddr::v4({data[0], data[1], data[2], data[3]});
        if (type == kTypeAaaa && ldns_rdf_size(rdf) == 16) {
            std::array<std::uint8_t, 16> b{};
            std::copy(data, data + 16, b.begin());
            a = IpAddr::v6(b);
        }
        // `a` is still empty when the data has the wrong length for the type. One address outside
        // is enough to refuse the whole answer.
        if (!a || !set.contains(*a)) return false;
        any = true;
    }
    return any;
}

// The set whose views answer: none without sets or for types other than A and AAAA; set 0 when
// abroad gave nothing; else the first of sets 1.., then 0, whose ranges hold abroad's answer.
std::optional<std::size_t> set_choose(const Sets* sets, const Key& key, const Message* abroad) {
    if (!sets || sets->empty() || (key.query_type != kTypeA && key.query_type != kTypeAaaa))
        return std::nullopt;
    if (!abroad) return 0;
    // Set 0 is tried last: an answer whose addresses lie in both set 0 and set 2 picks 2.
    // Addresses split between sets 1 and 2 pick neither, as one set has to hold them all.
    for (std::size_t i = 1; i < sets->size(); ++i)
        if (answer_in_set(*abroad, key.query_type, (*sets)[i])) return i;
    if (answer_in_set(*abroad, key.query_type, (*sets)[0])) return 0;
    return std::nullopt;
}

// The chosen answer to `key`: abroad's, or a set's view's when abroad's addresses fall in the
// set and the view's answer does too; SERVFAIL for 5 s when neither gives one. Stored under
// `Chosen` with its TTLs no longer than its lifetime.
asio::awaitable<Message> fill(std::shared_ptr<Front> front, const Key& key, Upstreams* upstreams) {
    {
        // Looked up again although resolve has just missed: another asker may have stored the
        // answer and given up its slot in between.
        std::lock_guard lock(front->cache_lock);
        if (auto hit = front_cache_get(front->cache, Origin::chosen(), key, Clock::now()))
            co_return std::move(*hit);
    }
    View abroad;
    {
        std::shared_lock lock(front->abroad_lock);
        abroad = front->abroad;
    }
    // An asker that goes away has no answer to give: not a failure to cache, and the slot goes
    // to a waiting asker.
    auto cancelled = [&]() -> asio::awaitable<void> {
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            throw asio::system_error(asio::error::operation_aborted);
    };
    auto asked = co_await front_ask_view(front, Origin::abroad(), abroad, key, upstreams);
    // Comes before the result is used. The exception leaves before the store below and unwinds
    // through FillGuard without an answer, which wakes a waiting asker.
    co_await cancelled();
    if (!asked)
        log::debug(kTarget, fmt::format("no answer from abroad: {}", asked.error()),
                   {log::field("name", key_name_text(key))});

    std::shared_ptr<const Sets> sets;
    {
        // The shared pointer keeps this snapshot alive, so the chosen index stays valid while the
        // views are asked even if the sets are replaced meanwhile.
        std::shared_lock lock(front->sets_lock);
        sets = front->sets;
    }
    const auto chosen = set_choose(sets.get(), key, asked ? &*asked : nullptr);
    std::optional<Message> viewed;
    bool views_failed = false;
    if (chosen) {
        const SetRanges& set = (*sets)[*chosen];
        // True until a view answers, so a set with no views or with all of them passed over counts
        // as failed too.
        views_failed = true;
        for (std::size_t v = 0; v < set.views.size(); ++v) {
            const View& view = set.views[v];
            if (view.router && front->given_up && front->given_up(*view.router)) {
                log::debug(kTarget, "passing over a view whose router is down",
                           {log::field("name", key_name_text(key)), log::field("router", *view.router)});
                continue;
            }
            auto answer = co_await front_ask_view(front,
                                                  Origin::of_set(static_cast<std::uint32_t>(*chosen),
                                                                 static_cast<std::uint32_t>(v)),
                                                  view, key, upstreams);
            co_await cancelled();
            if (answer) {
                viewed = std::move(*answer);
                views_failed = false;
                break;
            }
            log::debug(kTarget, fmt::format("no answer from the set's view: {}", answer.error()),
                       {log::field("name", key_name_text(key)), log::field("view", view_name(view))});
        }
    }

    const std::uint32_t abroad_lifetime = asked ? answer_lifetime(*asked) : kMaxLifetime;
    std::uint32_t lifetime = abroad_lifetime;
    std::optional<Message> answer = asked ? std::optional<Message>(std::move(*asked)) : std::nullopt;
    // Abroad's answer is kept but asked for again soon: a lifetime of 300 becomes 5, one of 3
    // stays 3.
    if (views_failed) {
        lifetime = std::min(abroad_lifetime, kFailedLifetime);
    } else if (viewed) {
        // The choice rests on both answers, so it lasts only as long as the shorter: 300 from
        // abroad and 60 from the view give 60, whichever answer wins.
        lifetime = std::min(answer_lifetime(*viewed), abroad_lifetime);
        // A view answering outside its set does not win.
        if (answer_in_set(*viewed, key.query_type, (*sets)[*chosen])) answer = std::move(*viewed);
    }
    if (!answer) {
        answer = error_answer(kServFail);
        lifetime = kFailedLifetime;
    }
    ttls_cap(*answer, lifetime);
    {
        std::lock_guard lock(front->cache_lock);
        front_cache_put(front->cache, Origin::chosen(), key, *answer, lifetime, Clock::now());
    }
    co_return std::move(*answer);
}

// Whoever fills a slot hands it on when it ends, answered or not: waiting askers are woken, and
// without an answer one of them fills it instead.
struct FillGuard {
    std::shared_ptr<Slot> slot;
    std::optional<Bytes> answer;
    ~FillGuard() {
        // The callbacks are taken out under the mutex and called after it is released. A waiter
        // adds its callback under the same mutex after seeing `filling` set, so none is added
        // between the clearing and the swap and then forgotten.
        std::vector<std::function<void()>> wake;
        {
            std::lock_guard lock(slot->mutex);
            slot->filling = false;
            if (answer) slot->answer = std::move(answer);
            wake.swap(slot->wake);
        }
        for (auto& w : wake) w();
    }
};

// Drops the table's entry for `key` when this holder is done and the slot is answered or held by
// no one else; a later question then starts afresh (and normally finds the cache).
template <class Table>
struct HolderGuard {
    std::mutex& lock;
    Table& table;
    const typename Table::key_type& key;
    std::shared_ptr<Slot> slot;
    ~HolderGuard() {
        bool answered = false;
        std::size_t others = 0;
        {
            std::lock_guard l(slot->mutex);
            --slot->holders;
            answered = slot->answer.has_value();
            others = slot->holders;
        }
        // The two mutexes are taken one after the other and never together, here as in
        // shared_fill, so they need no order.
        std::lock_guard l(lock);
        auto it = table.find(key);
        // The entry is compared with the slot because an earlier holder may have dropped it and a
        // later question put a new one under the same key.
        if (it != table.end() && it->second == slot && (answered || others == 0)) table.erase(it);
    }
};

// One resolution of `key` shared by every asker at the same time: the first fills the slot with
// `fill`'s bytes, the others wait; if the filler goes away before it is full, a waiting one takes
// over. Returns the slot's bytes.
template <class Table, class Fill>
asio::awaitable<Bytes> shared_fill(std::mutex& lock, Table& table, const typename Table::key_type& key,
                                   Fill fill) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard l(lock);
        auto& s = table[key];
        if (!s) s = std::make_shared<Slot>();
        slot = s;
    }
    {
        std::lock_guard l(slot->mutex);
        ++slot->holders;
    }
    // Made before FillGuard and so destroyed after it: the slot already has its answer when the
    // holder decides whether to drop the entry.
    HolderGuard<Table> holder{lock, table, key, slot};
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::unique_lock l(slot->mutex);
        if (slot->answer) co_return *slot->answer;
        if (!slot->filling) {
            slot->filling = true;
            l.unlock();
            // From here the guard clears `filling` on each way out, an exception or a cancelled
            // coroutine included.
            FillGuard guard{slot, std::nullopt};
            Bytes got = co_await fill();
            // Set only once `fill` has returned. Empty bytes count as an answer too, so the
            // waiting askers get them and do not ask again.
            guard.answer = got;
            co_return got;
        }
        // Woken by making the timer due, which also holds when the wake comes first.
        auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        // The callback shares the timer, so it may run after its waiter has gone. It posts to the
        // waiter's executor because the filler may end on another thread and a timer is not for
        // use by two at once.
        slot->wake.push_back([timer, ex] {
            asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
        });
        l.unlock();
        // Ends with an error when the wake cancels a pending wait, which as_tuple keeps from
        // throwing. Woken askers go round again: without an answer the first becomes the filler
        // and the rest wait anew.
        co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

asio::awaitable<Message> shared_resolution(std::shared_ptr<Front> front, const Key& key,
                                           Upstreams* upstreams) {
    std::optional<Message> mine;
    // The filler keeps its message in `mine` and needs no decoding; the others decode the bytes.
    // If encoding fails they are empty, and a waiter whose bytes do not decode gets SERVFAIL.
    Bytes wire =
        co_await shared_fill(front->in_flight_lock, front->in_flight, key, [&]() -> asio::awaitable<Bytes> {
            Message m = co_await fill(front, key, upstreams);
            auto w = m.encode();
            mine = std::move(m);
            co_return w ? std::move(*w) : Bytes{};
        });
    if (mine) co_return std::move(*mine);
    auto m = Message::decode(wire);
    if (m) co_return std::move(*m);
    co_return error_answer(kServFail);
}

}  // namespace

bool canary_question(const Key& key) {
    // The key's name ends in the root's zero byte, which kCanaryName lacks, hence the + 1. The key
    // is in lower case already, so a plain comparison will do.
    return key.name.size() == kCanaryName.size() + 1 &&
           key.name.compare(0, kCanaryName.size(), kCanaryName) == 0 && key.name.back() == '\0';
}

std::string view_debug(const View& v) { return v.router ? fmt::format("Router(\"{}\")", *v.router) : "Here"; }
std::string view_name(const View& v) { return v.router ? fmt::format("{}'s view", *v.router) : "here"; }

std::vector<std::vector<std::string>> resolver_view_names(const std::vector<SetEntry>& sets) {
    std::vector<std::vector<std::string>> out;
    for (const auto& s : sets) {
        auto& names = out.emplace_back();
        for (const auto& v : s.views) names.push_back(view_name(v));
    }
    return out;
}

namespace {

// The range a prefix stands for: its address with the host bits cleared, then set.
AddrRange prefix_range(const IpPrefix& p) {
    const IpAddr& a = p.addr();
    std::array<std::uint8_t, 16> low{};
    std::array<std::uint8_t, 16> high{};
    const std::size_t size = a.size();
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned from = static_cast<unsigned>(i) * 8;
        const unsigned keep = p.len() <= from ? 0 : p.len() - from >= 8 ? 8 : p.len() - from;
        const auto mask = static_cast<std::uint8_t>(keep == 0 ? 0 : 0xff << (8 - keep));
        const std::uint8_t byte = a.data()[i];
        low[i] = byte & mask;
        high[i] = static_cast<std::uint8_t>(byte | static_cast<std::uint8_t>(~mask));
    }
    if (a.is_v4())
        return {IpAddr::v4({low[0], low[1], low[2], low[3]}),
                IpAddr::v4({high[0], high[1], high[2], high[3]})};
    return {IpAddr::v6(low), IpAddr::v6(high)};
}

void merge(std::vector<AddrRange>& ranges) {
    std::sort(ranges.begin(), ranges.end(), [](const AddrRange& x, const AddrRange& y) {
        return x.first != y.first ? x.first < y.first : x.last < y.last;
    });
    std::vector<AddrRange> out;
    for (const AddrRange& r : ranges) {
        if (!out.empty() && !(out.back().last < r.first)) {
            if (out.back().last < r.last) out.back().last = r.last;
        } else {
            out.push_back(r);
        }
    }
    ranges = std::move(out);
}

bool in_ranges(const std::vector<AddrRange>& ranges, const IpAddr& a) {
    // The last range that starts at or before `a`.
    auto it = std::upper_bound(ranges.begin(), ranges.end(), a,
                               [](const IpAddr& x, const AddrRange& r) { return x < r.first; });
    // No range starts early enough, or there is none. Otherwise one candidate is left: ranges
    // before it end before it starts.
    if (it == ranges.begin()) return false;
    return !(std::prev(it)->last < a);
}

}  // namespace

bool SetRanges::contains(const IpAddr& a) const { return in_ranges(a.is_v4() ? v4 : v6, a); }

std::shared_ptr<const Sets> prefix_lists_to_ranges(const std::vector<SetEntry>& sets) {
    if (sets.empty()) return nullptr;
    auto out = std::make_shared<Sets>();
    for (const SetEntry& entry : sets) {
        SetRanges& r = out->emplace_back();
        for (const IpPrefix& p : entry.prefixes) (p.addr().is_v4() ? r.v4 : r.v6).push_back(prefix_range(p));
        merge(r.v4);
        merge(r.v6);
        r.views = entry.views;
    }
    return out;
}

void view_service_addresses(Front& front, const control::Definition& definition) {
    std::shared_ptr<const Sets> sets;
    {
        std::shared_lock lock(front.sets_lock);
        sets = front.sets;
    }
    View abroad;
    {
        std::shared_lock lock(front.abroad_lock);
        abroad = front.abroad;
    }
    std::map<std::string, SocketAddr> routers;
    auto add = [&](const View& v) {
        if (!v.router) return;
        const control::Node* node = control::definition_node_by_name(definition, *v.router);
        if (!node) return;
        routers[*v.router] =
            SocketAddr{control::overlay_member_v6_address(front.network, node->id), kViewServicePort, 0};
    };
    add(abroad);
    if (sets)
        for (const SetRanges& s : *sets)
            for (const View& v : s.views) add(v);
    std::unique_lock lock(front.routers_lock);
    front.routers = std::move(routers);
}

// Resolutions already running keep the old snapshot. The routers' addresses are not touched: for
// views naming new routers, view_service_addresses has to run after this.
void shared_snapshot_replace(Front& front, const std::vector<SetEntry>& sets) {
    auto ranges = prefix_lists_to_ranges(sets);
    std::unique_lock lock(front.sets_lock);
    front.sets = std::move(ranges);
}

std::size_t KeyHash::operator()(const Key& k) const {
    return mix64(std::hash<std::string_view>{}(k.name) ^
                 (std::uint64_t{k.query_type} << 32 | std::uint64_t{k.query_class} << 1 | k.dnssec_ok));
}

asio::awaitable<Result<Message>> front_ask_view(std::shared_ptr<Front> front, Origin origin, View view,
                                                Key key, Upstreams* upstreams) {
    using namespace asio::experimental::awaitable_operators;
    {
        std::lock_guard lock(front->cache_lock);
        if (auto hit = front_cache_get(front->cache, origin, key, Clock::now())) co_return std::move(*hit);
    }
    Target target{front->here, std::nullopt};
    if (view.router) {
        std::shared_lock lock(front->routers_lock);
        auto it = front->routers.find(*view.router);
        if (it == front->routers.end())
            co_return std::unexpected(Error(fmt::format("{} is not in the network", *view.router)));
        target = Target{it->second, front->device};
    }
    const auto limit = origin.kind == Origin::Kind::set ? kSetLimit : front->abroad_limit;
    const std::uint16_t id = random_query_id();
    auto query = query_for(key, id);
    if (!query) co_return std::unexpected(std::move(query).error());
    auto wire = query->encode();
    if (!wire) co_return std::unexpected(std::move(wire).error().context("encoding the question"));
    // One timer for the whole exchange: a TCP try after a truncated reply gets only what UDP left
    // of the limit.
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    Forwarder forward = front->forward;
    if (!forward)
        forward = [upstreams](Bytes q, Target t, std::uint16_t i, Transport tr) {
            return pooled_forward(upstreams, std::move(q), std::move(t), i, tr);
        };
    auto raced = co_await (exchange(std::move(forward), std::move(*wire), target, id, key) ||
                           timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1)
        co_return std::unexpected(
            Error(fmt::format("{} did not answer in {}", target.address, limit_text(limit))));
    auto reply = std::move(std::get<0>(raced));
    if (!reply) co_return reply;
    {
        std::lock_guard lock(front->cache_lock);
        front_cache_put(front->cache, origin, key, *reply, answer_lifetime(*reply), Clock::now());
    }
    co_return reply;
}

// Makes a cached or upstream answer this asker's. RCODE and records stay; the header bits,
// question and EDNS come from the request or are fixed here, because one stored answer serves
// askers with different ids, flags and letter case.
void shape_answer(Message& answer, const Message& request) {
    ldns_pkt* p = answer.get();
    const ldns_pkt* r = request.get();
    ldns_pkt_set_id(p, ldns_pkt_id(r));
    ldns_pkt_set_qr(p, true);
    // The request's opcode, as a response must carry it: an asker drops a NOTIMP to a STATUS
    // query that says QUERY.
    ldns_pkt_set_opcode(p, ldns_pkt_get_opcode(r));
    ldns_pkt_set_aa(p, false);
    // Cleared here; encode_bounded sets it again if the answer has to be cut, so it runs after
    // this.
    ldns_pkt_set_tc(p, false);
    ldns_pkt_set_rd(p, ldns_pkt_rd(r));
    ldns_pkt_set_ra(p, true);
    ldns_pkt_set_cd(p, ldns_pkt_cd(r));
    // Kept only if the answer has it and the asker showed interest by AD or DO.
    ldns_pkt_set_ad(p, ldns_pkt_ad(p) && (ldns_pkt_ad(r) || request.dnssec_ok()));
    replace_section(p, LDNS_SECTION_QUESTION, ldns_rr_list_clone(ldns_pkt_question(r)));
    set_edns(p, request.has_edns(), request.dnssec_ok());
}

// Changes `answer` when it has to cut. With a bound of 1232 a 1400-byte answer loses its records
// and gets TC, which tells the asker to try TCP; no bound means no cut.
std::optional<Bytes> encode_bounded(Message& answer, std::optional<std::size_t> bound) {
    auto wire = answer.encode();
    if (!wire) return std::nullopt;
    if (!bound || wire->size() <= *bound) return std::move(*wire);
    ldns_pkt* p = answer.get();
    ldns_pkt_set_tc(p, true);
    replace_section(p, LDNS_SECTION_ANSWER, ldns_rr_list_new());
    replace_section(p, LDNS_SECTION_AUTHORITY, ldns_rr_list_new());
    replace_section(p, LDNS_SECTION_ADDITIONAL, ldns_rr_list_new());
    auto cut = answer.encode();
    if (!cut) return std::nullopt;
    if (cut->size() <= *bound) return std::move(*cut);
    // Only questions can still be too many (a FORMERR carrying a long request's): they go too.
    replace_section(p, LDNS_SECTION_QUESTION, ldns_rr_list_new());
    // Needs no further check against the smallest bound of 512: a 12-byte header and at most 11
    // bytes of EDNS are left.
    auto bare = answer.encode();
    if (!bare) return std::nullopt;
    return std::move(*bare);
}

namespace {

// The unshaped answer: an error answer, the canary's, a cached one or the shared resolution's.
asio::awaitable<Message> resolve(std::shared_ptr<Front> front, const Message& request, Upstreams* upstreams) {
    if (request.questions() != 1) co_return error_answer(kFormErr);
    if (request.opcode() != LDNS_PACKET_QUERY) co_return error_answer(kNotImp);
    auto key = key_of(request);
    if (!key) co_return error_answer(kFormErr);
    if (canary_question(*key)) co_return error_answer(kNxDomain);
    {
        std::lock_guard lock(front->cache_lock);
        if (auto hit = front_cache_get(front->cache, Origin::chosen(), *key, Clock::now()))
            co_return std::move(*hit);
    }
    co_return co_await shared_resolution(front, *key, upstreams);
}

}  // namespace

asio::awaitable<Message> front_lookup(std::shared_ptr<Front> front, const Message& request,
                                      Upstreams* upstreams) {
    auto resolving = resolve(std::move(front), request, upstreams);
    Message answer = co_await std::move(resolving);
    shape_answer(answer, request);
    co_return answer;
}

// Written by hand, as there is no decoded request to shape from: the id, QR as 0x80 in the third
// byte, the RCODE in the fourth, all counts zero. The caller makes sure of the two id bytes.
Bytes formerr_of(ByteView question) {
    Bytes formerr(12, 0);
    formerr[0] = question[0];
    formerr[1] = question[1];
    formerr[2] = 0x80;
    formerr[3] = kFormErr;
    return formerr;
}

asio::awaitable<std::optional<Bytes>> dns_answer_question(std::shared_ptr<Front> front, Bytes question,
                                                          bool over_udp, Upstreams* upstreams) {
    auto request = Message::decode(question);
    if (!request) {
        if (question.size() < 2) co_return std::nullopt;
        co_return formerr_of(question);
    }
    // Replies are never answered, so two servers cannot keep answering each other.
    if (request->response()) co_return std::nullopt;
    Message answer = co_await front_lookup(front, *request, upstreams);
    std::optional<std::size_t> bound;
    // An offered payload of 4096 is bounded to 1232, one of 100 raised to 512, and without EDNS it
    // is 512. TCP has no bound.
    if (over_udp)
        bound =
            request->has_edns() ? std::clamp<std::size_t>(request->edns_payload(), 512, kEdnsPayload) : 512;
    co_return encode_bounded(answer, bound);
}

bool ViewService::may_ask(const IpAddr& a) {
    std::shared_lock lock(askers_lock);
    return askers.contains(a);
}

asio::awaitable<std::optional<Bytes>> view_service_answer(std::shared_ptr<ViewService> service,
                                                          Bytes question, bool over_udp,
                                                          Upstreams* upstreams) {
    using namespace asio::experimental::awaitable_operators;
    // Decoded only for these checks; what goes on is the original bytes. A message that fails them
    // gets no reply at all.
    auto request = Message::decode(question);
    if (!request || request->response() || request->opcode() != 0 || request->questions() != 1)
        co_return std::nullopt;
    const std::uint16_t id = request->id();
    const Transport transport = over_udp ? Transport::udp : Transport::tcp;
    // Everything after the id, so questions that differ only in id share one exchange, while other
    // flags or spelling make another. The transport belongs to the key because a UDP reply may be
    // truncated.
    const ViewService::Question key{transport, Bytes(question.begin() + 2, question.end())};
    Bytes reply = co_await shared_fill(
        service->in_flight_lock, service->in_flight, key, [&]() -> asio::awaitable<Bytes> {
            Forwarder forward = service->forward;
            if (!forward)
                forward = [upstreams](Bytes q, Target t, std::uint16_t i, Transport tr) {
                    return pooled_forward(upstreams, std::move(q), std::move(t), i, tr);
                };
            asio::steady_timer timer(co_await asio::this_coro::executor, service->limit);
            // The filler's id goes out. A truncated UDP reply is not tried again over TCP but
            // passed on, for the asker to do so.
            auto raced = co_await (forward(question, Target{service->here, std::nullopt}, id, transport) ||
                                   timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
            // Empty bytes are the shared result of a failure: the waiting askers get no reply
            // either, and a later question tries afresh.
            if (raced.index() == 1) co_return Bytes{};
            auto& got = std::get<0>(raced);
            if (!got) {
                log::debug(kTarget, fmt::format("this place's resolver did not answer: {}", got.error()));
                co_return Bytes{};
            }
            co_return std::move(*got);
        });
    // Catches those empty bytes and keeps the two writes below in range. `reply` is this asker's
    // own copy, so its id does not reach the others.
    if (reply.size() < 2) co_return std::nullopt;
    // Only the id is the asker's: nothing else of the resolver's answer is touched.
    reply[0] = static_cast<std::uint8_t>(id >> 8);
    reply[1] = static_cast<std::uint8_t>(id);
    co_return reply;
}

}  // namespace qv::dns
