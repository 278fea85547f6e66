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

namespace qv::dns {
namespace {

constexpr std::string_view kTarget = "quorvanetd::resolver";
constexpr std::chrono::milliseconds kSetLimit{2000};
constexpr std::uint32_t kFailedLifetime = 5;

std::string limit_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
    return fmt::format("{}ms", d.count());
}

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
    p->_edns_present = present ? 1 : 0;
}

Message error_answer(std::uint8_t rcode) {
    Message m;
    ldns_pkt_set_qr(m.get(), true);
    ldns_pkt_set_rcode(m.get(), rcode);
    return m;
}

bool canary(const Key& key) {
    return key.name.size() == kCanaryName.size() + 1 &&
           key.name.compare(0, kCanaryName.size(), kCanaryName) == 0 && key.name.back() == '\0';
}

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
    if (!echoed || echoed->name != key.name || echoed->query_type != key.query_type ||
        echoed->query_class != key.query_class)
        co_return std::unexpected(Error("the answer is to another question"));
    if (reply->rcode() == kServFail) co_return std::unexpected(Error("SERVFAIL"));
    if (reply->rcode() == kRefused) co_return std::unexpected(Error("REFUSED"));
    co_return std::move(*reply);
}

// The chosen answer to `key`: abroad's, or SERVFAIL for 5 s when abroad gives none, stored
// under `Chosen` with its TTLs no longer than its lifetime.
asio::awaitable<Message> fill(std::shared_ptr<Front> front, const Key& key) {
    {
        std::lock_guard lock(front->cache_lock);
        if (auto hit = front_cache_get(front->cache, Origin::chosen(), key, Clock::now()))
            co_return std::move(*hit);
    }
    View abroad;
    {
        std::shared_lock lock(front->abroad_lock);
        abroad = front->abroad;
    }
    auto asked = co_await front_ask_view(front, Origin::abroad(), abroad, key);
    // An asker that goes away has no answer to give: not a failure to cache, and the slot goes
    // to a waiting asker.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        throw asio::system_error(asio::error::operation_aborted);
    Message answer;
    std::uint32_t lifetime = kFailedLifetime;
    if (asked) {
        lifetime = answer_lifetime(*asked);
        answer = std::move(*asked);
    } else {
        log::debug(kTarget, fmt::format("no answer from abroad: {}", asked.error()),
                   {log::field("name", key_name_text(key))});
        answer = error_answer(kServFail);
    }
    ttls_cap(answer, lifetime);
    {
        std::lock_guard lock(front->cache_lock);
        front_cache_put(front->cache, Origin::chosen(), key, answer, lifetime, Clock::now());
    }
    co_return answer;
}

// Whoever fills a slot hands it on when it ends, answered or not: waiting askers are woken, and
// without an answer one of them fills it instead.
struct FillGuard {
    std::shared_ptr<Slot> slot;
    std::optional<Bytes> answer;
    ~FillGuard() {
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

struct HolderGuard {
    std::shared_ptr<Front> front;
    const Key& key;
    std::shared_ptr<Slot> slot;
    ~HolderGuard() {
        bool answered = false;
        std::size_t others = 0;
        {
            std::lock_guard lock(slot->mutex);
            --slot->holders;
            answered = slot->answer.has_value();
            others = slot->holders;
        }
        std::lock_guard lock(front->in_flight_lock);
        auto it = front->in_flight.find(key);
        if (it != front->in_flight.end() && it->second == slot && (answered || others == 0))
            front->in_flight.erase(it);
    }
};

asio::awaitable<Message> shared_resolution(std::shared_ptr<Front> front, const Key& key) {
    std::shared_ptr<Slot> slot;
    {
        std::lock_guard lock(front->in_flight_lock);
        auto& s = front->in_flight[key];
        if (!s) s = std::make_shared<Slot>();
        slot = s;
    }
    {
        std::lock_guard lock(slot->mutex);
        ++slot->holders;
    }
    HolderGuard holder{front, key, slot};
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::unique_lock lock(slot->mutex);
        if (slot->answer) {
            auto m = Message::decode(*slot->answer);
            if (m) co_return std::move(*m);
            co_return error_answer(kServFail);
        }
        if (!slot->filling) {
            slot->filling = true;
            lock.unlock();
            FillGuard guard{slot, std::nullopt};
            Message m = co_await fill(front, key);
            if (auto wire = m.encode()) guard.answer = std::move(*wire);
            co_return m;
        }
        // Woken by making the timer due, which also holds when the wake comes first.
        auto timer = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
        slot->wake.push_back([timer, ex] {
            asio::post(ex, [timer] { timer->expires_at(asio::steady_timer::time_point::min()); });
        });
        lock.unlock();
        co_await timer->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

}  // namespace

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

std::size_t KeyHash::operator()(const Key& k) const {
    return mix64(std::hash<std::string_view>{}(k.name) ^
                 (std::uint64_t{k.query_type} << 32 | std::uint64_t{k.query_class} << 1 | k.dnssec_ok));
}

asio::awaitable<Result<Message>> front_ask_view(std::shared_ptr<Front> front, Origin origin, View view,
                                                Key key) {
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
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    Forwarder forward = front->forward ? front->forward : Forwarder(dns_forward_query);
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

void shape_answer(Message& answer, const Message& request) {
    ldns_pkt* p = answer.get();
    const ldns_pkt* r = request.get();
    ldns_pkt_set_id(p, ldns_pkt_id(r));
    ldns_pkt_set_qr(p, true);
    // The request's opcode, as a response must carry it: an asker drops a NOTIMP to a STATUS
    // query that says QUERY.
    ldns_pkt_set_opcode(p, ldns_pkt_get_opcode(r));
    ldns_pkt_set_aa(p, false);
    ldns_pkt_set_tc(p, false);
    ldns_pkt_set_rd(p, ldns_pkt_rd(r));
    ldns_pkt_set_ra(p, true);
    ldns_pkt_set_cd(p, ldns_pkt_cd(r));
    ldns_pkt_set_ad(p, ldns_pkt_ad(p) && (ldns_pkt_ad(r) || request.dnssec_ok()));
    replace_section(p, LDNS_SECTION_QUESTION, ldns_rr_list_clone(ldns_pkt_question(r)));
    set_edns(p, request.has_edns(), request.dnssec_ok());
}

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
    auto bare = answer.encode();
    if (!bare) return std::nullopt;
    return std::move(*bare);
}

namespace {

// The unshaped answer: an error answer, the canary's, a cached one or the shared resolution's.
asio::awaitable<Message> resolve(std::shared_ptr<Front> front, const Message& request) {
    if (request.questions() != 1) co_return error_answer(kFormErr);
    if (request.opcode() != LDNS_PACKET_QUERY) co_return error_answer(kNotImp);
    auto key = key_of(request);
    if (!key) co_return error_answer(kFormErr);
    if (canary(*key)) co_return error_answer(kNxDomain);
    {
        std::lock_guard lock(front->cache_lock);
        if (auto hit = front_cache_get(front->cache, Origin::chosen(), *key, Clock::now()))
            co_return std::move(*hit);
    }
    co_return co_await shared_resolution(front, *key);
}

}  // namespace

asio::awaitable<Message> front_lookup(std::shared_ptr<Front> front, const Message& request) {
    auto resolving = resolve(std::move(front), request);
    Message answer = co_await std::move(resolving);
    shape_answer(answer, request);
    co_return answer;
}

asio::awaitable<std::optional<Bytes>> dns_answer_question(std::shared_ptr<Front> front, Bytes question,
                                                          bool over_udp) {
    auto request = Message::decode(question);
    if (!request) {
        if (question.size() < 2) co_return std::nullopt;
        // FORMERR with the asker's id and nothing else.
        Bytes formerr(12, 0);
        formerr[0] = question[0];
        formerr[1] = question[1];
        formerr[2] = 0x80;
        formerr[3] = kFormErr;
        co_return formerr;
    }
    if (request->response()) co_return std::nullopt;
    Message answer = co_await front_lookup(front, *request);
    std::optional<std::size_t> bound;
    if (over_udp)
        bound =
            request->has_edns() ? std::clamp<std::size_t>(request->edns_payload(), 512, kEdnsPayload) : 512;
    co_return encode_bounded(answer, bound);
}

}  // namespace qv::dns
