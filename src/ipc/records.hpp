/*
 * Defines the plain value types that make up the local API's replies, from small nested records up
 * to the variant of all replies and the answer holding either a reply or an error text. The
 * records have no logic beyond comparison by value, and their numbers and flags start at zero and
 * false, so a reader can fill a default record in place. Keys and their order come from the tables
 * in the source file, so a new member needs an entry there as well. Three variants are chosen by a
 * tag, and the order of their alternatives must match the tag lists.
 */
#pragma once
// The records that the local API's replies carry, shared by the daemon (which fills and writes
// them) and the command line (which reads them back). Fields are in written order; the names are
// the JSON keys. Addresses are held as IP values, not texts.

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/ip.hpp"
#include "base/socket_addr.hpp"
#include "ipc/codec.hpp"

namespace qv::ipc {

using Counter = std::tuple<std::string, std::uint64_t>;

struct MembershipInfo {
    bool listed = false;
    std::optional<std::string> name;
    std::uint64_t height = 0;
    // A number only; the members themselves travel in MembersInfo, whose `members` is a list.
    std::uint64_t members = 0;
    friend bool operator==(const MembershipInfo&, const MembershipInfo&) = default;
};

struct RouteInfo {
    IpPrefix prefix;
    std::string via;
    bool in_use = false;
    friend bool operator==(const RouteInfo&, const RouteInfo&) = default;
};

struct NetInfo {
    bool udp_v4 = false;
    bool udp_v6 = false;
    // Three states: absent is kept apart from false, so code that shows it must test for a value
    // first.
    std::optional<bool> mapping_varies;
    std::optional<bool> captive_portal;
    std::optional<std::string> preferred_relay;
    // Per relay and probe: the relay's URL, the probe's name, the latency in microseconds.
    std::vector<std::tuple<std::string, std::string, std::uint64_t>> relay_latency;
    std::optional<SocketAddr> global_v4;
    std::optional<SocketAddr> global_v6;
    friend bool operator==(const NetInfo&, const NetInfo&) = default;
};

// The values 0, 1 and 2 serve as indexes into the codec's list of names, so the enumerators must
// keep that order and have no gaps.
enum class PathKind : std::uint8_t { direct, relay, other };

struct PathStats {
    // 16 bits, at most 65535, while the other members have 64.
    std::uint16_t mtu = 0;
    std::uint64_t cwnd = 0;
    std::uint64_t sent_packets = 0;
    std::uint64_t lost_packets = 0;
    std::uint64_t congestion_events = 0;
    std::uint64_t spurious_congestion_events = 0;
    std::uint64_t black_holes = 0;
    friend bool operator==(const PathStats&, const PathStats&) = default;
};

struct PathInfo {
    PathKind kind = PathKind::direct;
    std::string addr;
    // Absent is not the same as 0, which is a possible value.
    std::optional<std::uint64_t> rtt_us;
    std::optional<PathStats> stats;  // the key is left out when absent
    friend bool operator==(const PathInfo&, const PathInfo&) = default;
};

// `path` uses the same PathInfo as a ping and a live connection, so a change to that record shows
// in all three.
struct SocksInfo {
    SocketAddr listen;
    std::string via;
    std::uint64_t connections = 0;
    std::uint64_t by_name = 0;
    std::uint64_t open = 0;
    std::uint64_t failed = 0;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    std::optional<PathInfo> path;
    friend bool operator==(const SocksInfo&, const SocksInfo&) = default;
};

// Each entry carries its router's name, so it can be matched with AccessAttached's `routers` by
// name; the types do not tie the two lists by length or order.
struct RouterMeasured {
    std::string name;
    bool up = false;
    std::optional<std::uint64_t> rtt_us;
    bool relayed = false;
    std::optional<std::uint32_t> loss_permille;
    std::optional<std::string> out;
    friend bool operator==(const RouterMeasured&, const RouterMeasured&) = default;
};

struct TicketInfo {
    std::optional<std::string> registrar;
    // Both this and `next_in_secs` are spans in plain numbers, not points in time, so they age
    // from the moment the record is filled.
    std::optional<std::uint64_t> fetched_secs_ago;
    std::optional<std::uint64_t> next_in_secs;
    std::optional<std::tuple<std::uint64_t, std::string>> failed;  // seconds since, the error
    std::optional<std::string> refused;
    bool waiting_for_a_router = false;
    friend bool operator==(const TicketInfo&, const TicketInfo&) = default;
};

struct AccessServing {
    std::optional<std::string> interface;
    std::optional<IpAddr> ipv4;
    std::optional<IpAddr> ipv6;
    // A count; the customers themselves travel in CustomersInfo.
    std::uint64_t customers = 0;
    std::uint64_t attached = 0;
    // A list of name and value pairs, not a map: the order is kept, and the type does not stop a
    // name from coming twice.
    std::vector<Counter> counters;
    friend bool operator==(const AccessServing&, const AccessServing&) = default;
};

struct AccessAttached {
    std::string network;
    std::vector<std::string> routers;
    std::optional<std::string> via;
    std::optional<std::string> pin;
    std::optional<std::string> why;
    std::vector<RouterMeasured> measured;
    std::optional<TicketInfo> ticket;
    friend bool operator==(const AccessAttached&, const AccessAttached&) = default;
};

// Tagged by "side": "serving" or "attached".
using AccessInfo = std::variant<AccessServing, AccessAttached>;

struct SetInfo {
    std::string name;
    // How many there are, not the prefixes themselves.
    std::uint64_t prefixes = 0;
    std::string hash;
    std::string chain;
    std::string source;
    friend bool operator==(const SetInfo&, const SetInfo&) = default;
};

struct WayInfo {
    std::string to;
    std::vector<std::string> via;
    std::string now;
    std::vector<std::string> why;
    friend bool operator==(const WayInfo&, const WayInfo&) = default;
};

struct RouterInfo {
    std::optional<std::string> source;
    std::vector<SetInfo> sets;
    // The key `routes` has three shapes: WayInfo here, RouteInfo in NodeInfo, and bare prefixes in
    // MemberInfo.
    std::vector<WayInfo> routes;
    std::vector<std::string> unheld;
    std::vector<std::string> waiting;
    std::optional<std::string> computed_summary;
    std::vector<std::string> computed;
    friend bool operator==(const RouterInfo&, const RouterInfo&) = default;
};

struct LinksSummary {
    std::vector<std::string> wires;
    // A count here, whereas `records` in LinksInfo is the list itself.
    std::uint64_t records = 0;
    std::optional<std::uint64_t> oldest_ms;
    friend bool operator==(const LinksSummary&, const LinksSummary&) = default;
};

// An entry of NodeInfo's `left`. The reply tagged "left" carries LeaveInfo instead, which has no
// path.
struct LeftInfo {
    std::string network;
    std::string path;
    friend bool operator==(const LeftInfo&, const LeftInfo&) = default;
};

// Has the members of LeftInfo, but here the network may be absent while the path stands alone.
struct AttachmentInfo {
    std::optional<std::string> network;
    std::string path;
    friend bool operator==(const AttachmentInfo&, const AttachmentInfo&) = default;
};

// The status reply: 24 fields.
struct NodeInfo {
    std::string version;
    std::string endpoint_id;
    std::optional<std::string> network;
    std::optional<MembershipInfo> membership;
    std::optional<std::string> interface;
    std::optional<IpAddr> ipv4;
    std::optional<IpAddr> ipv6;
    std::vector<SocketAddr> sockets;
    std::vector<std::string> relays;
    std::uint64_t uptime_ms = 0;
    // A count, as is `peers_connected`; the list of peers is a reply of its own, PeersReply.
    std::uint64_t peers = 0;
    std::uint64_t peers_connected = 0;
    std::vector<Counter> counters;
    std::vector<IpPrefix> forwarding;
    std::vector<RouteInfo> routes;
    std::vector<IpAddr> dns;
    std::optional<NetInfo> net;
    std::optional<SocksInfo> socks;
    // Absent, serving or attached: the optional adds a third case to the two of the variant, so
    // test it before visiting.
    std::optional<AccessInfo> access;
    std::optional<RouterInfo> router;
    std::optional<LinksSummary> links;
    std::optional<std::string> state_dir;
    std::vector<LeftInfo> left;
    std::optional<AttachmentInfo> attachment;
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

namespace conn {
// Holds nothing, so two Idle values are equal. Inside ConnectionInfo an Idle still differs from a
// Dialing, because a variant compares its index first.
struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
};
struct Dialing {
    friend bool operator==(const Dialing&, const Dialing&) = default;
};
struct Backoff {
    std::uint64_t retry_in_ms = 0;
    std::string error;
    friend bool operator==(const Backoff&, const Backoff&) = default;
};
// The only state with a path. `spare` is a plain flag that starts false, while an absent `path` or
// `max_datagram` is kept apart from an empty or zero one.
struct Connected {
    bool dialed_by_us = false;
    std::uint64_t since_ms = 0;
    std::optional<PathInfo> path;
    std::optional<std::uint64_t> max_datagram;
    bool spare = false;
    friend bool operator==(const Connected&, const Connected&) = default;
};
}  // namespace conn

// Tagged by "state": "idle", "dialing", "backoff" or "connected".
using ConnectionInfo = std::variant<conn::Idle, conn::Dialing, conn::Backoff, conn::Connected>;

struct PeerInfo {
    std::string name;
    std::string endpoint_id;
    std::optional<IpAddr> ipv4;
    std::optional<IpAddr> ipv6;
    // A default PeerInfo is in the idle state, since Idle is the variant's first alternative.
    ConnectionInfo connection;
    std::uint64_t tx_packets = 0;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_packets = 0;
    std::uint64_t rx_bytes = 0;
    std::optional<std::uint64_t> last_activity_ms;
    friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

// The payload of the reply tagged "pong". A ping without a result leaves `rtt_us` absent and not
// 0.
struct PingInfo {
    std::string peer;
    std::optional<IpAddr> ipv4;
    std::optional<std::uint64_t> rtt_us;
    std::optional<PathInfo> path;
    bool connected_now = false;
    friend bool operator==(const PingInfo&, const PingInfo&) = default;
};

// `kept` is a count beside three lists of texts, so what was kept cannot be named from this
// record.
struct ReloadInfo {
    std::vector<std::string> added;
    std::vector<std::string> removed;
    std::uint64_t kept = 0;
    std::vector<std::string> needs_restart;
    friend bool operator==(const ReloadInfo&, const ReloadInfo&) = default;
};

struct JoinInfo {
    std::string network;
    std::string name;
    // Held directly, so a join cannot be built without this member, while `ipv4` may be absent.
    // MemberInfo makes the same difference.
    IpAddr ipv6;
    std::optional<IpAddr> ipv4;
    std::uint64_t height = 0;
    std::uint64_t members = 0;
    friend bool operator==(const JoinInfo&, const JoinInfo&) = default;
};

struct PublishInfo {
    std::uint64_t height = 0;
    std::string hash;
    // The same record as the reply tagged "joined", nested here and absent when there is none to
    // report.
    std::optional<JoinInfo> joined;
    friend bool operator==(const PublishInfo&, const PublishInfo&) = default;
};

// Not the payload of the reply tagged "status", which is NodeInfo; this record is nested in
// MemberInfo.
struct StatusInfo {
    std::string software;
    std::optional<std::uint64_t> height;
    std::uint64_t uptime_secs = 0;
    std::uint64_t age_ms = 0;
    friend bool operator==(const StatusInfo&, const StatusInfo&) = default;
};

struct MemberInfo {
    std::string name;
    std::string endpoint_id;
    IpAddr ipv6;
    std::optional<IpAddr> ipv4;
    std::vector<std::string> tags;
    std::vector<IpPrefix> routes;
    std::vector<std::string> sets;
    std::vector<std::string> leaves_out;
    bool this_node = false;
    // Absent when there is no status for this member. The members above do not depend on it.
    std::optional<StatusInfo> status;
    friend bool operator==(const MemberInfo&, const MemberInfo&) = default;
};

struct MembersInfo {
    std::string network;
    std::uint64_t height = 0;
    std::vector<MemberInfo> members;
    friend bool operator==(const MembersInfo&, const MembersInfo&) = default;
};

struct LinkRecordInfo {
    std::string name;
    std::string endpoint_id;
    std::vector<std::string> wires;
    std::uint64_t age_ms = 0;
    bool this_node = false;
    friend bool operator==(const LinkRecordInfo&, const LinkRecordInfo&) = default;
};

// Comparison goes member by member, so two links with `a` and `b` exchanged are unequal.
struct LinkInfo {
    std::string a;
    std::string b;
    bool counts = false;
    friend bool operator==(const LinkInfo&, const LinkInfo&) = default;
};

struct HopsInfo {
    std::string name;
    std::string next_hop;
    // 32 bits, unlike the 64-bit counts elsewhere in these records.
    std::uint32_t hops = 0;
    friend bool operator==(const HopsInfo&, const HopsInfo&) = default;
};

// The full reply tagged "links". The `links` member of NodeInfo has the shorter LinksSummary, so
// the same key has two shapes.
struct LinksInfo {
    std::string network;
    std::vector<LinkRecordInfo> records;
    std::vector<LinkInfo> links;
    std::vector<HopsInfo> paths;
    friend bool operator==(const LinksInfo&, const LinksInfo&) = default;
};

// Goes out under the tag "left", not under a name like the type's.
struct LeaveInfo {
    std::string network;
    friend bool operator==(const LeaveInfo&, const LeaveInfo&) = default;
};

// Customers are described by the same PeerInfo as peers, so a key added for one appears for the
// other.
struct CustomersInfo {
    std::string network;
    std::vector<PeerInfo> customers;
    friend bool operator==(const CustomersInfo&, const CustomersInfo&) = default;
};

// The last alternative of Reply, index 12. A reply added after it gets 13, and its tag goes at the
// end of `reply_tags`.
struct RestartingInfo {
    bool fails_closed = false;
    std::uint64_t lapse_ms = 0;
    friend bool operator==(const RestartingInfo&, const RestartingInfo&) = default;
};

// The three replies whose variant carries its own field.
struct PeersReply {
    std::vector<PeerInfo> peers;
    friend bool operator==(const PeersReply&, const PeersReply&) = default;
};
// The tag and the only key are both "chain": the object has `reply` naming the variant and `chain`
// with the text.
struct ChainReply {
    std::string chain;
    friend bool operator==(const ChainReply&, const ChainReply&) = default;
};
struct RouteReply {
    std::vector<std::string> lines;
    friend bool operator==(const RouteReply&, const RouteReply&) = default;
};

// Tagged by "reply", in index order; the status payload is large and held apart.
using Reply =
    std::variant<Boxed<NodeInfo>, PeersReply, PingInfo, ReloadInfo, JoinInfo, PublishInfo, ChainReply,
                 MembersInfo, LinksInfo, RouteReply, LeaveInfo, CustomersInfo, RestartingInfo>;

// The error side of an answer: the text that stopped the request.
struct ErrorText {
    // Wrapped in a type of its own, so that the error side of ApiResponse is told apart by type
    // and not by a bare string.
    std::string text;
    friend bool operator==(const ErrorText&, const ErrorText&) = default;
};
// One answer line: {"ok":<reply>} or {"error":"<text>"}.
using ApiResponse = std::variant<Reply, ErrorText>;

// The tags in the order of Reply's alternatives, so `reply.index()` is the place of a reply's tag.
// The list lives until the program ends.
const std::vector<std::string_view>& reply_tags();

// Appends the reply's JSON object.
void api_reply_write_json(std::string& out, const Reply& reply);
// The whole answer line, line feed included.
std::string api_answer_line(const ApiResponse& answer);
// Reads an answer line (white space around the tokens allowed, nothing after the closing brace).
// Faults of the text and of the tags carry their position; faults of the payload do not.
Result<ApiResponse> api_answer_read_json(std::string_view line);
// Reads a reply from a held value (as the one under "ok").
Result<Reply> reply_read(const json::Value& v);

// Writing and reading each record alone, as in a reply.
template <class T>
std::string record_json(const T& v);
// Defined in the source file and instantiated there for a fixed list of types; another type
// compiles here but does not link. Faults carry no position, since a held value keeps none.
template <class T>
Result<T> record_read(const json::Value& v);

}  // namespace qv::ipc
