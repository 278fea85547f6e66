/*
 * Turns the local API's replies and their records into JSON and back. Constant tables pair each
 * record's JSON keys with pointers to its members, and one table serves both writing and reading.
 * A whole answer is written as one line under `ok` or `error`. When read back, it goes through a
 * positioned reader up to the end of the value, and the reply is then built from a held payload
 * and the index of its tag. Tag lists and variant alternatives are tied by place alone. The table
 * specializations must stand ahead of the functions that instantiate them.
 */
#include "ipc/records.hpp"

#include <algorithm>

namespace qv::ipc {
namespace codec {

// A path kind is written as its bare name but read in two forms: "relay", or a map with that name
// as its only key and an empty payload, {"relay":null} or {"relay":{}}. Both forms go through
// `by_name`, so an unknown name gives the same fault either way.
template <>
struct Codec<PathKind> {
    // In the order of the enumerators, because the code casts between a place here and a PathKind:
    // place 1 is both "relay" and PathKind::relay. A new kind must also go into `list` and raise
    // the bound of 3 in `by_name`.
    static constexpr std::string_view names[] = {"direct", "relay", "other"};
    static std::vector<std::string_view> list() { return {names[0], names[1], names[2]}; }
    static void write(std::string& out, PathKind k) {
        // The kind is the index itself, with no check, so it must be one of the three enumerators.
        json::write_string(out, names[static_cast<std::size_t>(k)]);
    }
    // Compares names exactly, case included. When nothing matches, `out` stays as it was and the
    // fault is built with all three known names.
    static Status by_name(const std::string& name, PathKind& out) {
        for (std::size_t i = 0; i < 3; ++i) {
            if (names[i] == name) {
                out = static_cast<PathKind>(i);
                return {};
            }
        }
        return fail_msg(json::unknown_variant(name, list()));
    }
    // The hint is left unused: a kind reads the same way in whatever field it stands.
    static Status read(const json::Value& v, PathKind& out, Hint) {
        if (v.kind == json::Value::Kind::string) return by_name(v.s, out);
        if (v.kind == json::Value::Kind::object) {
            // An empty map and a map with two keys both stop here, before a name is looked up, so
            // {"direct":null,"bogus":null} is faulted for its size and not for the second name.
            if (v.members.size() != 1) return fail_msg(json::invalid_value(v, "map with a single key"));
            // `out` is set before the payload is checked, so after a fault it may already hold the
            // new kind. `record_read` returns only the error in that case and drops the record.
            QV_TRY_VOID(by_name(v.members[0].first, out));
            const auto& unit = v.members[0].second;
            // A kind carries no data, so only null or a map without members passes as its payload.
            // {"relay":1} falls through to the type fault, which names the 1 and not the map.
            if (unit.kind == json::Value::Kind::null ||
                (unit.kind == json::Value::Kind::object && unit.members.empty()))
                return {};
            return fail_msg(json::invalid_type(unit, "unit"));
        }
        return fail_msg(json::invalid_type(v, "string or map"));
    }
};

using enum Need;
using enum Hint;

// Makes the table of one record. Entries stand in the order in which the keys are written, and
// each is tied to its member by pointer, so moving a member within the struct changes nothing
// here, while a member without an entry is neither written nor read. `optional` goes with the
// std::optional members, `defaulted` with plain members that start out false or empty, and
// `required` is spelled out only where a hint follows it.
#define QV_RECORD(T, text, ...)                                 \
    template <>                                                 \
    struct Record<T> {                                          \
        static constexpr std::string_view name = text;          \
        static constexpr auto fields = std::tuple{__VA_ARGS__}; \
    }

QV_RECORD(MembershipInfo, "struct MembershipInfo", field("listed", &MembershipInfo::listed),
          field("name", &MembershipInfo::name, optional), field("height", &MembershipInfo::height),
          field("members", &MembershipInfo::members, required, count));
QV_RECORD(RouteInfo, "struct RouteInfo", field("prefix", &RouteInfo::prefix), field("via", &RouteInfo::via),
          field("in_use", &RouteInfo::in_use));
// `relay_latency` is a plain list, so having no measurements is an empty list, whereas the
// std::optional members around it can be absent.
QV_RECORD(NetInfo, "struct NetInfo", field("udp_v4", &NetInfo::udp_v4), field("udp_v6", &NetInfo::udp_v6),
          field("mapping_varies", &NetInfo::mapping_varies, optional),
          field("captive_portal", &NetInfo::captive_portal, optional),
          field("preferred_relay", &NetInfo::preferred_relay, optional),
          field("relay_latency", &NetInfo::relay_latency), field("global_v4", &NetInfo::global_v4, optional),
          field("global_v6", &NetInfo::global_v6, optional));
QV_RECORD(PathStats, "struct PathStats", field("mtu", &PathStats::mtu), field("cwnd", &PathStats::cwnd),
          field("sent_packets", &PathStats::sent_packets), field("lost_packets", &PathStats::lost_packets),
          field("congestion_events", &PathStats::congestion_events),
          field("spurious_congestion_events", &PathStats::spurious_congestion_events),
          field("black_holes", &PathStats::black_holes));
// `stats` is spelled out as a Field because it sets a fifth initializer, which no other entry in
// these tables does. It is also the member whose key is left out when absent.
QV_RECORD(PathInfo, "struct PathInfo", field("kind", &PathInfo::kind), field("addr", &PathInfo::addr),
          field("rtt_us", &PathInfo::rtt_us, optional),
          (Field<PathInfo, std::optional<PathStats>>{"stats", &PathInfo::stats, optional, any, true}));
QV_RECORD(SocksInfo, "struct SocksInfo", field("listen", &SocksInfo::listen), field("via", &SocksInfo::via),
          field("connections", &SocksInfo::connections), field("by_name", &SocksInfo::by_name),
          field("open", &SocksInfo::open), field("failed", &SocksInfo::failed),
          field("sent", &SocksInfo::sent), field("received", &SocksInfo::received),
          field("path", &SocksInfo::path, optional));
QV_RECORD(RouterMeasured, "struct RouterMeasured", field("name", &RouterMeasured::name),
          field("up", &RouterMeasured::up), field("rtt_us", &RouterMeasured::rtt_us, optional),
          field("relayed", &RouterMeasured::relayed),
          field("loss_permille", &RouterMeasured::loss_permille, optional),
          field("out", &RouterMeasured::out, optional));
QV_RECORD(TicketInfo, "struct TicketInfo", field("registrar", &TicketInfo::registrar, optional),
          field("fetched_secs_ago", &TicketInfo::fetched_secs_ago, optional),
          field("next_in_secs", &TicketInfo::next_in_secs, optional),
          field("failed", &TicketInfo::failed, optional), field("refused", &TicketInfo::refused, optional),
          field("waiting_for_a_router", &TicketInfo::waiting_for_a_router, defaulted));
// Both addresses have the same C++ type, IpAddr, so the type cannot tell the families apart; the
// hints `v4` and `v6` do. The other tables keep the same pairing for their `ipv4` and `ipv6` keys.
QV_RECORD(AccessServing, "struct variant AccessInfo::Serving",
          field("interface", &AccessServing::interface, optional),
          field("ipv4", &AccessServing::ipv4, optional, v4),
          field("ipv6", &AccessServing::ipv6, optional, v6),
          field("customers", &AccessServing::customers, required, count),
          field("attached", &AccessServing::attached, required, count),
          field("counters", &AccessServing::counters));
QV_RECORD(AccessAttached, "struct variant AccessInfo::Attached", field("network", &AccessAttached::network),
          field("routers", &AccessAttached::routers), field("via", &AccessAttached::via, optional),
          field("pin", &AccessAttached::pin, optional), field("why", &AccessAttached::why, optional),
          field("measured", &AccessAttached::measured, defaulted),
          field("ticket", &AccessAttached::ticket, optional));
QV_RECORD(SetInfo, "struct SetInfo", field("name", &SetInfo::name),
          field("prefixes", &SetInfo::prefixes, required, count), field("hash", &SetInfo::hash, defaulted),
          field("chain", &SetInfo::chain, defaulted), field("source", &SetInfo::source, defaulted));
QV_RECORD(WayInfo, "struct WayInfo", field("to", &WayInfo::to), field("via", &WayInfo::via),
          field("now", &WayInfo::now), field("why", &WayInfo::why, defaulted));
QV_RECORD(RouterInfo, "struct RouterInfo", field("source", &RouterInfo::source, optional),
          field("sets", &RouterInfo::sets), field("routes", &RouterInfo::routes),
          field("unheld", &RouterInfo::unheld, defaulted), field("waiting", &RouterInfo::waiting, defaulted),
          field("computed_summary", &RouterInfo::computed_summary, optional),
          field("computed", &RouterInfo::computed, defaulted));
QV_RECORD(LinksSummary, "struct LinksSummary", field("wires", &LinksSummary::wires),
          field("records", &LinksSummary::records, required, count),
          field("oldest_ms", &LinksSummary::oldest_ms, optional));
QV_RECORD(LeftInfo, "struct LeftInfo", field("network", &LeftInfo::network), field("path", &LeftInfo::path));
QV_RECORD(AttachmentInfo, "struct AttachmentInfo", field("network", &AttachmentInfo::network, optional),
          field("path", &AttachmentInfo::path));
// The entries follow the struct member for member, all 24. `dns` has no family hint, unlike `ipv4`
// and `ipv6`, so the table does not bind that list to one family.
QV_RECORD(NodeInfo, "struct NodeInfo", field("version", &NodeInfo::version),
          field("endpoint_id", &NodeInfo::endpoint_id), field("network", &NodeInfo::network, optional),
          field("membership", &NodeInfo::membership, optional),
          field("interface", &NodeInfo::interface, optional), field("ipv4", &NodeInfo::ipv4, optional, v4),
          field("ipv6", &NodeInfo::ipv6, optional, v6), field("sockets", &NodeInfo::sockets),
          field("relays", &NodeInfo::relays), field("uptime_ms", &NodeInfo::uptime_ms),
          field("peers", &NodeInfo::peers), field("peers_connected", &NodeInfo::peers_connected),
          field("counters", &NodeInfo::counters), field("forwarding", &NodeInfo::forwarding),
          field("routes", &NodeInfo::routes), field("dns", &NodeInfo::dns),
          field("net", &NodeInfo::net, optional), field("socks", &NodeInfo::socks, optional),
          field("access", &NodeInfo::access, optional), field("router", &NodeInfo::router, optional),
          field("links", &NodeInfo::links, optional), field("state_dir", &NodeInfo::state_dir, optional),
          field("left", &NodeInfo::left, defaulted), field("attachment", &NodeInfo::attachment, optional));
// An empty table: the state has nothing to carry besides its tag, so a peer's `connection` is then
// just {"state":"idle"}.
template <>
struct Record<conn::Idle> {
    static constexpr std::string_view name = "unit variant ConnectionInfo::Idle";
    static constexpr auto fields = std::tuple<>{};
};
template <>
struct Record<conn::Dialing> {
    static constexpr std::string_view name = "unit variant ConnectionInfo::Dialing";
    static constexpr auto fields = std::tuple<>{};
};
QV_RECORD(conn::Backoff, "struct variant ConnectionInfo::Backoff",
          field("retry_in_ms", &conn::Backoff::retry_in_ms), field("error", &conn::Backoff::error));
QV_RECORD(conn::Connected, "struct variant ConnectionInfo::Connected",
          field("dialed_by_us", &conn::Connected::dialed_by_us),
          field("since_ms", &conn::Connected::since_ms), field("path", &conn::Connected::path, optional),
          field("max_datagram", &conn::Connected::max_datagram, optional, count),
          field("spare", &conn::Connected::spare, defaulted));
QV_RECORD(PeerInfo, "struct PeerInfo", field("name", &PeerInfo::name),
          field("endpoint_id", &PeerInfo::endpoint_id), field("ipv4", &PeerInfo::ipv4, optional, v4),
          field("ipv6", &PeerInfo::ipv6, optional, v6), field("connection", &PeerInfo::connection),
          field("tx_packets", &PeerInfo::tx_packets), field("tx_bytes", &PeerInfo::tx_bytes),
          field("rx_packets", &PeerInfo::rx_packets), field("rx_bytes", &PeerInfo::rx_bytes),
          field("last_activity_ms", &PeerInfo::last_activity_ms, optional));
QV_RECORD(PingInfo, "struct PingInfo", field("peer", &PingInfo::peer),
          field("ipv4", &PingInfo::ipv4, optional, v4), field("rtt_us", &PingInfo::rtt_us, optional),
          field("path", &PingInfo::path, optional), field("connected_now", &PingInfo::connected_now));
QV_RECORD(ReloadInfo, "struct ReloadInfo", field("added", &ReloadInfo::added),
          field("removed", &ReloadInfo::removed), field("kept", &ReloadInfo::kept, required, count),
          field("needs_restart", &ReloadInfo::needs_restart));
// One table for two uses: the reply tagged "joined" and the `joined` member of PublishInfo. A key
// changed here changes in both.
QV_RECORD(JoinInfo, "struct JoinInfo", field("network", &JoinInfo::network), field("name", &JoinInfo::name),
          field("ipv6", &JoinInfo::ipv6, required, v6), field("ipv4", &JoinInfo::ipv4, optional, v4),
          field("height", &JoinInfo::height), field("members", &JoinInfo::members, required, count));
QV_RECORD(PublishInfo, "struct PublishInfo", field("height", &PublishInfo::height),
          field("hash", &PublishInfo::hash), field("joined", &PublishInfo::joined, optional));
QV_RECORD(StatusInfo, "struct StatusInfo", field("software", &StatusInfo::software),
          field("height", &StatusInfo::height, optional), field("uptime_secs", &StatusInfo::uptime_secs),
          field("age_ms", &StatusInfo::age_ms));
QV_RECORD(MemberInfo, "struct MemberInfo", field("name", &MemberInfo::name),
          field("endpoint_id", &MemberInfo::endpoint_id), field("ipv6", &MemberInfo::ipv6, required, v6),
          field("ipv4", &MemberInfo::ipv4, optional, v4), field("tags", &MemberInfo::tags),
          field("routes", &MemberInfo::routes), field("sets", &MemberInfo::sets, defaulted),
          field("leaves_out", &MemberInfo::leaves_out, defaulted), field("this_node", &MemberInfo::this_node),
          field("status", &MemberInfo::status, optional));
QV_RECORD(MembersInfo, "struct MembersInfo", field("network", &MembersInfo::network),
          field("height", &MembersInfo::height), field("members", &MembersInfo::members));
QV_RECORD(LinkRecordInfo, "struct LinkRecordInfo", field("name", &LinkRecordInfo::name),
          field("endpoint_id", &LinkRecordInfo::endpoint_id), field("wires", &LinkRecordInfo::wires),
          field("age_ms", &LinkRecordInfo::age_ms), field("this_node", &LinkRecordInfo::this_node));
QV_RECORD(LinkInfo, "struct LinkInfo", field("a", &LinkInfo::a), field("b", &LinkInfo::b),
          field("counts", &LinkInfo::counts));
QV_RECORD(HopsInfo, "struct HopsInfo", field("name", &HopsInfo::name), field("next_hop", &HopsInfo::next_hop),
          field("hops", &HopsInfo::hops));
QV_RECORD(LinksInfo, "struct LinksInfo", field("network", &LinksInfo::network),
          field("records", &LinksInfo::records), field("links", &LinksInfo::links),
          field("paths", &LinksInfo::paths));
QV_RECORD(LeaveInfo, "struct LeaveInfo", field("network", &LeaveInfo::network));
QV_RECORD(CustomersInfo, "struct CustomersInfo", field("network", &CustomersInfo::network),
          field("customers", &CustomersInfo::customers));
QV_RECORD(RestartingInfo, "struct RestartingInfo", field("fails_closed", &RestartingInfo::fails_closed),
          field("lapse_ms", &RestartingInfo::lapse_ms));
// This reply and the two after it have a single field, which shares one object with the tag: a
// route reply has the keys `reply` and `lines`.
QV_RECORD(PeersReply, "struct variant Reply::Peers", field("peers", &PeersReply::peers));
QV_RECORD(ChainReply, "struct variant Reply::Chain", field("chain", &ChainReply::chain));
QV_RECORD(RouteReply, "struct variant Reply::Route", field("lines", &RouteReply::lines));
#undef QV_RECORD

// The names stand in the order of the variant's alternatives, because a name's place is the index
// of the type to build: "attached" is place 1, AccessAttached. `names` is a vector, which
// allocates and so cannot be a constexpr member like the other two.
template <>
struct Tagged<AccessInfo> {
    static constexpr std::string_view key = "side";
    static inline const std::vector<std::string_view> names = {"serving", "attached"};
    static constexpr std::string_view name = "internally tagged enum AccessInfo";
};
// Place 2, "backoff", stands for conn::Backoff. A new state has to go in at the same place here
// and in ConnectionInfo.
template <>
struct Tagged<ConnectionInfo> {
    static constexpr std::string_view key = "state";
    static inline const std::vector<std::string_view> names = {"idle", "dialing", "backoff", "connected"};
    static constexpr std::string_view name = "internally tagged enum ConnectionInfo";
};

}  // namespace codec

// Each place matches the alternative of Reply with the same index: place 2, "pong", is PingInfo
// and place 10, "left", is LeaveInfo. Writing and reading share this list, so two entries swapped
// by mistake would still agree within one program but name the wrong payload to a peer built from
// another list. It is built on the first call and lives until the program ends, so the returned
// reference may be kept.
const std::vector<std::string_view>& reply_tags() {
    static const std::vector<std::string_view> tags = {"status",    "peers",     "pong",  "reloaded",
                                                       "joined",    "published", "chain", "members",
                                                       "links",     "route",     "left",  "customers",
                                                       "restarting"};
    return tags;
}

// The tag is picked by the index of the alternative held. The text is appended and what `out`
// already holds stays, which lets the answer line put its wrapper in front.
void api_reply_write_json(std::string& out, const Reply& reply) {
    codec::write_tagged(out, "reply", reply_tags(), reply);
}

std::string api_answer_line(const ApiResponse& answer) {
    std::string out;
    // A starting size only; a longer reply makes the string grow.
    out.reserve(128);
    if (const auto* reply = std::get_if<Reply>(&answer)) {
        out += "{\"ok\":";
        api_reply_write_json(out, *reply);
    } else {
        out += "{\"error\":";
        // The error text is free text and may hold quotes, so it goes through the escaping writer.
        // The wrapper around it is fixed and is appended as it stands.
        json::write_string(out, std::get<ErrorText>(answer).text);
    }
    // Closes the wrapper and ends the line. The reader takes the line feed as white space, so a
    // line made here can be handed back whole.
    out += "}\n";
    return out;
}

namespace {

// The tag of a held reply: a string naming one of the 13 (no index is taken).
Result<std::size_t> reply_tag_index(const json::Value& tag) {
    // Other kinds have an empty `s`. Without this check a tag such as 3 would be looked up as an
    // empty name and be faulted as an unknown variant, not as a wrong type.
    if (tag.kind != json::Value::Kind::string) return fail(json::invalid_type(tag, "variant identifier"));
    const auto& tags = reply_tags();
    const auto at = std::find(tags.begin(), tags.end(), tag.s);
    if (at == tags.end()) return fail(json::unknown_variant(tag.s, tags));
    // "chain" gives 6, the index of ChainReply in Reply.
    return static_cast<std::size_t>(at - tags.begin());
}

}  // namespace

// Splits the value into tag and payload, then has the payload built as the alternative with the
// tag's index. Two shapes are taken: an object with the tag under `reply` in any place, or an
// array with the tag first. A held value keeps no text offsets, so the faults raised here have no
// line or column.
Result<Reply> reply_read(const json::Value& v) {
    codec::TopTagged top;
    if (v.kind == json::Value::Kind::object) {
        bool have = false;
        top.rest.kind = json::Value::Kind::object;
        for (const auto& m : v.members) {
            if (m.first != "reply") {
                // Everything but the tag is passed on in its order, unknown and repeated keys
                // included; judging those is left to `build_variant`.
                // {"network":"a","reply":"left"} gives index 10 and the payload {"network":"a"}.
                top.rest.members.push_back(m);
                continue;
            }
            // Tested before the second tag is looked up, so a repeated `reply` is this fault even
            // when both name the same variant. A bad first tag has already been reported by then.
            if (have) return fail("duplicate field `reply`");
            have = true;
            QV_TRY(top.index, reply_tag_index(m.second));
        }
        if (!have) return fail("missing field `reply`");
    } else if (v.kind == json::Value::Kind::array) {
        // This also keeps `begin() + 1` below within the list.
        if (v.items.empty()) return fail("missing field `reply`");
        QV_TRY(top.index, reply_tag_index(v.items[0]));
        // ["left","a"] gives index 10 and the payload ["a"]; a tag standing alone leaves an empty
        // array.
        top.rest = json::Value::array({v.items.begin() + 1, v.items.end()});
    } else {
        return fail(json::invalid_type(v, "internally tagged enum Reply"));
    }
    Reply reply;
    QV_TRY_VOID(codec::build_variant(top.index, top.rest, reply));
    return reply;
}

// Walks the line in a fixed order: opening brace, one key, colon, the value that belongs to the
// key, closing brace, end of text. Faults raised through `r` carry a position, while
// `build_variant` works on the held payload and has none to give. The wrapper itself counts as one
// level towards the depth limit, through `enter` and `leave`.
Result<ApiResponse> api_answer_read_json(std::string_view line) {
    json::Reader r(line);
    const auto c = r.peek_ws();
    // `c` is empty at the end of the text. An empty optional compares unequal to every byte, so
    // that case passes this test and is caught by the next one.
    if (c == '"') {
        // A bare variant name: "ok" and "error" both carry a value.
        r.eat();
        QV_TRY(const std::string name, r.string_body());
        // The name is judged first: "pong" alone is an unknown variant, while "ok" alone gets the
        // fault about its lacking value.
        if (name != "ok" && name != "error")
            return std::unexpected(r.fault(json::unknown_variant(name, {"ok", "error"})));
        return std::unexpected(r.fault("invalid type: unit variant, expected newtype variant"));
    }
    // The position is after the refused byte, so a line starting with `[` is faulted at column 1.
    // Empty text has no byte to step over, and its EOF fault stays at column 0.
    if (c != '{')
        return std::unexpected(c ? r.peek_fault("expected value")
                                 : r.peek_fault("EOF while parsing a value"));
    QV_TRY_VOID(r.enter());
    r.eat();
    // The end of the text also counts as unequal to the quote and takes this way out.
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
    r.eat();
    QV_TRY(const std::string key, r.string_body());
    // The key is judged before the colon and the value are read, so {"foo":1} is faulted right
    // after the key, at column 6, whatever follows it.
    if (key != "ok" && key != "error")
        return std::unexpected(r.fault(json::unknown_variant(key, {"ok", "error"})));
    QV_TRY_VOID(r.colon());
    ApiResponse answer;
    if (key == "ok") {
        // The payload is held rather than read straight into a type, because its type is known
        // only once the tag has been found.
        QV_TRY(auto top, codec::read_top_tagged(r, "reply", reply_tags(), "internally tagged enum Reply"));
        Reply reply;
        QV_TRY_VOID(codec::build_variant(top.index, top.rest, reply));
        answer = std::move(reply);
    } else {
        if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here("a string"));
        r.eat();
        QV_TRY(auto text, r.string_body());
        answer = ErrorText{std::move(text)};
    }
    // One member only: what follows the value must close the object.
    const auto end = r.peek_ws();
    // A comma is refused like any other byte, so {"error":"a","ok":1} ends here. `fault` puts the
    // position before the refused byte, at column 12, where `peek_fault` would say 13.
    if (end != '}')
        return std::unexpected(end ? r.fault("expected value") : r.fault("EOF while parsing an object"));
    r.eat();
    r.leave();
    // Only white space may follow the brace, so a stream of answers has to be split into lines
    // before it comes here.
    QV_TRY_VOID(r.end());
    return answer;
}

// Defined here and not in the header because it needs the tables above; other sources can link
// only the types instantiated at the end.
template <class T>
std::string record_json(const T& v) {
    std::string out;
    codec::write(out, v);
    return out;
}

// Reading starts from a default record and fills it in place. On a fault the partly filled record
// is dropped and only the error goes back.
template <class T>
Result<T> record_read(const json::Value& v) {
    T out{};
    QV_TRY_VOID(codec::read(v, out));
    return out;
}

// Instantiates the writer and the reader for one type. A new record that other sources pass to
// these functions needs a line below; without it the call compiles but does not link.
#define QV_RECORD_IO(T)                            \
    template std::string record_json<T>(const T&); \
    template Result<T> record_read<T>(const json::Value&)
QV_RECORD_IO(MembershipInfo);
QV_RECORD_IO(RouteInfo);
QV_RECORD_IO(NetInfo);
QV_RECORD_IO(PathStats);
QV_RECORD_IO(PathInfo);
QV_RECORD_IO(SocksInfo);
QV_RECORD_IO(RouterMeasured);
QV_RECORD_IO(TicketInfo);
// The variant is listed and its two alternatives are not, so other sources read either of them
// only together with its `side` tag. ConnectionInfo is handled the same way.
QV_RECORD_IO(AccessInfo);
QV_RECORD_IO(SetInfo);
QV_RECORD_IO(WayInfo);
QV_RECORD_IO(RouterInfo);
QV_RECORD_IO(LinksSummary);
QV_RECORD_IO(LeftInfo);
QV_RECORD_IO(AttachmentInfo);
// The plain record, not the Boxed form in which Reply holds it.
QV_RECORD_IO(NodeInfo);
QV_RECORD_IO(ConnectionInfo);
QV_RECORD_IO(PeerInfo);
QV_RECORD_IO(PingInfo);
QV_RECORD_IO(ReloadInfo);
QV_RECORD_IO(JoinInfo);
QV_RECORD_IO(PublishInfo);
QV_RECORD_IO(StatusInfo);
QV_RECORD_IO(MemberInfo);
QV_RECORD_IO(MembersInfo);
QV_RECORD_IO(LinkRecordInfo);
QV_RECORD_IO(LinkInfo);
QV_RECORD_IO(HopsInfo);
QV_RECORD_IO(LinksInfo);
QV_RECORD_IO(LeaveInfo);
QV_RECORD_IO(CustomersInfo);
// PeersReply, ChainReply and RouteReply are not instantiated: they are written and read only as
// alternatives of Reply.
QV_RECORD_IO(RestartingInfo);
#undef QV_RECORD_IO

}  // namespace qv::ipc
