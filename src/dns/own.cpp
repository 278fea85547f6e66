/*
 * Finds DNS servers that do not lead back into the overlay and resolves the daemon's own names
 * through them. A lookup first gets the shared stub, which the first caller builds by running the
 * discovery, then asks it for one record type and picks the matching records out of the reply. The
 * stub tries its cache, then the discovered servers, then the configured fallback, one at a time.
 * The cell's mutex guards the stub pointer, while the stub's own mutex guards the cache. The
 * server list is fixed once the stub exists, so finding new servers takes a new object from reset.
 */
#include "dns/own.hpp"

#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <map>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <ldns/ldns.h>

#include "base/co_try.hpp"
#include "base/file.hpp"
#include "base/log.hpp"
#include "base/resolv_conf.hpp"
#include "base/text.hpp"
#include "dns/forward.hpp"
#include "dns/message.hpp"

namespace qv::dns {
namespace {

constexpr std::string_view kTarget = "quorvanetd::platform::linux";
constexpr std::uint16_t kTypeTxt = 16;

bool is_link_local(const IpAddr& ip) {
    // Tests for fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xbf
    // match and 0xc0 does not.
    return ip.is_v6() && ip.data()[0] == 0xfe && (ip.data()[1] & 0xc0) == 0x80;
}
bool is_loopback(const IpAddr& ip) {
    if (ip.is_v4()) return ip.data()[0] == 127;
    static const IpAddr one = *IpAddr::parse("::1");
    return ip == one;
}

// A zone that names an interface: its number, or the index of the interface of that name.
std::uint32_t zone_index(std::string_view zone) {
    if (zone.empty()) return 0;
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
    // The number must fill the whole zone. "2" is index 2, while "2x", or a number too large for
    // 32 bits, is tried as an interface name.
    if (ec == std::errc() && end == zone.data() + zone.size()) return n;
    // IF_NAMESIZE counts the closing null, so a zone this long cannot be an interface name. An
    // unknown name gives 0 as well, which means no scope.
    if (zone.size() >= IF_NAMESIZE) return 0;
    return ::if_nametoindex(std::string(zone).c_str());
}

std::optional<std::uint32_t> overlay_index(const OutsideSettings& s, const std::string& interface) {
    // The name becomes one component of a sysfs path, so an empty name, a slash or a dot name is
    // refused before it could point at another directory.
    if (interface.empty() || interface.find('/') != std::string::npos || interface == "." ||
        interface == "..")
        return std::nullopt;
    // A sysfs attribute is at most a page.
    const auto read = read_file(s.sys_class_net / interface / "ifindex", 4096);
    const std::string text = read ? *read : std::string();
    auto trimmed = trim_unicode_space(text);
    std::uint32_t n = 0;
    auto [end, ec] = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), n);
    // An unreadable file reads as empty text and ends here too. "7\n" trims to "7" and gives 7,
    // but "7 8" gives nothing. Without an index the discovery goes on, and no entry is dropped for
    // its link.
    if (trimmed.empty() || ec != std::errc() || end != trimmed.data() + trimmed.size()) return std::nullopt;
    return n;
}

std::string servers_text(const std::vector<SocketAddr>& servers) {
    std::vector<std::string> texts;
    for (const auto& s : servers) texts.push_back(s.to_string());
    return fmt::format("[{}]", fmt::join(texts, ", "));
}

}  // namespace

std::vector<SocketAddr> public_resolvers_preset() {
    std::vector<SocketAddr> out;
    // The order matters, as the stub asks them in this sequence. With the default attempt of two
    // seconds, twelve silent servers cost about 24 seconds.
    for (const char* ip : {"1.1.1.1", "2606:4700:4700::1111", "1.0.0.1", "2606:4700:4700::1001", "8.8.8.8",
                           "2001:4860:4860::8888", "8.8.4.4", "2001:4860:4860::8844", "9.9.9.9",
                           "2620:fe::fe", "149.112.112.112", "2620:fe::9"})
        out.push_back(SocketAddr{*IpAddr::parse(ip), 53, 0});
    return out;
}

namespace {

std::vector<SocketAddr> on_port_53(const std::vector<ResolvConfServer>& servers) {
    std::vector<SocketAddr> out;
    for (const ResolvConfServer& s : servers) {
        SocketAddr a{s.address, 53, 0};
        // Only a link-local address needs an interface to be reachable, so a zone on any other
        // address leaves the scope at 0.
        if (is_link_local(s.address)) a.scope = zone_index(s.zone);
        out.push_back(a);
    }
    return out;
}

}  // namespace

std::vector<SocketAddr> resolv_conf_nameservers_in(std::string_view text) {
    return on_port_53(resolv_conf_servers_in(text));
}

std::vector<SocketAddr> resolv_conf_nameservers(const std::filesystem::path& path) {
    return on_port_53(resolv_conf_servers(path));
}

std::vector<SocketAddr> resolved_dns_servers_outside(const std::vector<ResolvedDnsEntry>& entries,
                                                     std::optional<std::uint32_t> overlay) {
    std::vector<SocketAddr> out;
    for (const auto& e : entries) {
        // The sign is checked before the cast, so a negative index cannot match the overlay.
        // Global entries carry index 0 and pass unless they fail a later test.
        if (overlay && e.ifindex >= 0 && static_cast<std::uint32_t>(e.ifindex) == *overlay) continue;
        // The families are Linux's AF_INET (2) and AF_INET6 (10). The byte count must fit the
        // family exactly, since the bytes are copied into a fixed array. Entries of another family
        // are dropped.
        if (e.family == 2) {
            if (e.address.size() != 4) continue;
            std::array<std::uint8_t, 4> b{};
            std::copy(e.address.begin(), e.address.end(), b.begin());
            const auto ip = IpAddr::v4(b);
            if (is_loopback(ip)) continue;
            out.push_back(SocketAddr{ip, 53, 0});
        } else if (e.family == 10) {
            if (e.address.size() != 16) continue;
            std::array<std::uint8_t, 16> b{};
            std::copy(e.address.begin(), e.address.end(), b.begin());
            const auto ip = IpAddr::v6(b);
            if (is_loopback(ip)) continue;
            SocketAddr a{ip, 53, 0};
            if (is_link_local(ip)) {
                // The index is about to become the unsigned scope, and a negative one would turn
                // into a huge number that names no link.
                if (e.ifindex < 0) continue;
                a.scope = static_cast<std::uint32_t>(e.ifindex);
            }
            out.push_back(a);
        }
    }
    return out;
}

std::vector<SocketAddr> own_dns_servers_discover(const std::string& interface,
                                                 const OutsideSettings& settings) {
    const auto listed = resolv_conf_nameservers(settings.resolv_conf);
    std::vector<SocketAddr> servers;
    // True only when the file lists at least one server and each is one of resolved's two stub
    // addresses. A stub listed beside another server takes the other branch, where loopback
    // addresses are dropped and the other server stays.
    const bool only_stub =
        !listed.empty() && std::all_of(listed.begin(), listed.end(), [](const SocketAddr& a) {
            return a.ip == *IpAddr::parse("127.0.0.53") || a.ip == *IpAddr::parse("127.0.0.54");
        });
    if (only_stub) {
        const auto overlay = overlay_index(settings, interface);
        // A lambda, so that a failed step ends only the reading of resolved. The error is then
        // logged and the server list stays empty, rather than the whole discovery failing.
        auto from_resolved = [&]() -> Result<std::vector<SocketAddr>> {
            if (!settings.resolved_connect)
                return std::unexpected(Error("systemd-resolved is not read in this build")
                                           .context("connecting to the system bus"));
            QV_TRY(auto reader, settings.resolved_connect());
            QV_TRY(auto dns, reader("DNS"));
            auto kept = resolved_dns_servers_outside(dns, overlay);
            // FallbackDNS is read only when the filter leaves nothing of DNS, and it goes through
            // the same filter.
            if (!kept.empty()) return kept;
            log::debug(kTarget, "no link or global DNS servers; taking resolved's fallback servers");
            QV_TRY(auto fallback, reader("FallbackDNS"));
            return resolved_dns_servers_outside(fallback, overlay);
        };
        auto got = from_resolved();
        if (got) servers = std::move(*got);
        else
            log::warn(kTarget,
                      fmt::format("cannot read systemd-resolved's servers: {}", got.error().joined()));
    } else {
        for (const auto& a : listed)
            if (!is_loopback(a.ip)) servers.push_back(a);
    }
    // An empty list is a valid result: the stub then starts directly with the fallback servers of
    // the settings.
    if (servers.empty())
        log::warn(kTarget,
                  "no DNS servers outside the overlay; the daemon's own lookups use public resolvers");
    else
        log::info(kTarget, "the daemon's own DNS: the uplink's servers",
                  {log::field("servers", servers_text(servers))});
    return servers;
}

// The stub resolver: the servers in order, then the fallback, each over UDP (TCP when the answer
// is cut), from marked sockets; answers kept for their lifetime.
struct Outside::Stub {
    std::vector<SocketAddr> servers;
    std::shared_ptr<const OutsideSettings> settings;

    // A reply is kept as wire bytes and decoded again at each hit, since a Message can only be
    // moved. The TTLs in a hit are therefore those first received, not lowered by the time in the
    // cache.
    struct Kept {
        std::chrono::steady_clock::time_point until;
        Bytes reply;
    };
    // Held only around cache access and never across a co_await, so a slow server does not block
    // other lookups.
    std::mutex mutex;
    // The key is the name in lower case with the record type, so A and AAAA answers for one name
    // are kept apart.
    std::map<std::pair<std::string, std::uint16_t>, Kept> cache;  // guarded by mutex

    asio::awaitable<Result<Message>> ask(const std::string& name, std::uint16_t type);
};

// State shared by the lookups of one Outside. The stub is null until the first lookup and is not
// replaced later, so discoveries is 0 or 1.
struct Outside::Cell {
    mutable std::mutex mutex;
    std::shared_ptr<Stub> stub;   // guarded by mutex
    std::size_t discoveries = 0;  // guarded by mutex
};

namespace {

// Races one exchange against a timer. The query and the settings are held by reference, so the
// caller must keep both alive until this finishes, as ask does by awaiting it directly.
asio::awaitable<Result<Bytes>> one_attempt(const Bytes& query, std::uint16_t id, SocketAddr server,
                                           const OutsideSettings& s, Transport transport) {
    using namespace asio::experimental::awaitable_operators;
    // Each attempt has its own timer. A server whose UDP answer is cut gets a second full period
    // for TCP, so with the default it can take close to four seconds.
    asio::steady_timer timer(co_await asio::this_coro::executor, s.attempt);
    Target target{server, std::nullopt, s.mark};
    // Named, not temporaries: g++ 12 destroys some temporaries of a co_await expression twice.
    auto asked = dns_forward_query(query, target, id, transport);
    auto got = co_await (std::move(asked) || timer.async_wait(asio::use_awaitable));
    // Index 1 means the timer finished first, and the exchange is cancelled. ask compares this
    // exact text to tell a timeout from other errors, so the two must change together.
    if (got.index() == 1) co_return fail("timed out");
    co_return std::move(std::get<0>(got));
}

}  // namespace

asio::awaitable<Result<Message>> Outside::Stub::ask(const std::string& name, std::uint16_t type) {
    std::string key_name = name;
    // DNS names compare without regard to ASCII case, so "Relay" and "relay" share one cache
    // entry. The question itself is sent with the name as given.
    for (char& c : key_name)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const auto key = std::make_pair(key_name, type);
    {
        std::lock_guard lock(mutex);
        if (auto it = cache.find(key); it != cache.end()) {
            if (it->second.until > std::chrono::steady_clock::now()) {
                auto m = Message::decode(it->second.reply);
                if (m) co_return std::move(*m);
            }
            // Reached when the entry has expired or no longer decodes. It is removed and the
            // servers are asked again.
            cache.erase(it);
        }
    }
    ldns_rdf* dname = nullptr;
    if (name.empty() || ldns_str2rdf_dname(&dname, name.c_str()) != LDNS_STATUS_OK) {
        if (dname) ldns_rdf_deep_free(dname);
        co_return std::unexpected(
            Error(fmt::format("invalid name {}", quote_text(name))).context("failed to resolve"));
    }
    // The new packet takes over dname, and question then owns the packet, so each later return
    // frees both. LDNS_RD asks the server to recurse, as the stub follows no referrals itself.
    ldns_pkt* pkt = ldns_pkt_query_new(dname, static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN, LDNS_RD);
    if (!pkt) co_return fail("failed to resolve: out of memory");
    Message question(pkt);
    // One id and one encoded query serve every server and both transports.
    const std::uint16_t id = random_query_id();
    ldns_pkt_set_id(pkt, id);
    auto query = question.encode();
    if (!query) co_return std::unexpected(std::move(query).error().context("failed to resolve"));

    std::vector<SocketAddr> order = servers;
    order.insert(order.end(), settings->fallback.begin(), settings->fallback.end());
    if (order.empty()) co_return fail("failed to resolve: no name servers configured");
    std::optional<Error> last;
    bool all_timed_out = true;
    // The public resolvers stand in for servers that cannot be reached, not for an answer: a
    // server of the uplink that refuses a question (many refuse AAAA for local names) would
    // otherwise send every such question through twelve silent fallbacks in turn.
    bool answered = false;
    for (std::size_t at = 0; at < order.size(); ++at) {
        const auto& server = order[at];
        // Tested only at the first fallback position. With two servers, a refusal from either ends
        // the loop at index 2, while two timeouts let it go on. A refusal by a fallback server
        // does not stop the ones after it.
        if (at == servers.size() && answered) break;
        auto reply = co_await one_attempt(*query, id, server, *settings, Transport::udp);
        if (reply) {
            auto m = Message::decode(*reply);
            // A cut UDP answer is incomplete, so the same server is asked again over TCP. If that
            // fails, the partial answer is dropped and the next server gets its turn.
            if (m && m->truncated()) {
                reply = co_await one_attempt(*query, id, server, *settings, Transport::tcp);
                if (reply) m = Message::decode(*reply);
            }
            if (!reply) {
                all_timed_out = all_timed_out && reply.error().joined() == "timed out";
                last = Error(reply.error().joined()).context("failed to resolve");
                continue;
            }
            all_timed_out = false;
            // A reply that does not decode, or is not marked as a response, does not count as an
            // answer, so the fallback servers stay available.
            if (!m || !m->response()) {
                last = Error("invalid response");
                continue;
            }
            const auto rcode = m->rcode();
            // NXDOMAIN is as final as NOERROR: it is kept and returned without asking further
            // servers, and the lookups turn it into an error.
            if (rcode == kNoError || rcode == kNxDomain) {
                std::lock_guard lock(mutex);
                // Bounds the cache by dropping it whole. It can reach 4097 entries, and the next
                // answer stored then leaves just one.
                if (cache.size() > 4096) cache.clear();
                // A lifetime of 0 stores an entry that has already expired by the next lookup, so
                // it is never served.
                cache[key] =
                    Kept{std::chrono::steady_clock::now() + std::chrono::seconds(answer_lifetime(*m)),
                         std::move(*reply)};
                co_return std::move(*m);
            }
            answered = true;
            last = Error(fmt::format("{} answered with the code {}", server, rcode))
                       .context("failed to resolve");
            continue;
        }
        const bool timed_out = reply.error().joined() == "timed out";
        all_timed_out = all_timed_out && timed_out;
        // A timeout does not replace an earlier, more telling error: if the first server refuses
        // and the second is silent, the caller sees the refusal code.
        if (!timed_out) last = Error(reply.error().joined()).context("failed to resolve");
    }
    if (all_timed_out) co_return fail("timed out");
    if (!last) co_return fail("no response");
    co_return std::unexpected(std::move(*last));
}

Outside::Outside(std::string interface, OutsideSettings settings)
    : interface_(std::move(interface)),
      settings_(std::make_shared<const OutsideSettings>(std::move(settings))),
      cell_(std::make_shared<Cell>()) {}

std::string Outside::format() const {
    std::lock_guard lock(cell_->mutex);
    // Shows the resolver as None before the first lookup, since formatting does not start a
    // discovery.
    return fmt::format("Outside {{ interface: {}, resolver: {} }}", quote_text(interface_),
                       cell_->stub ? fmt::format("Some({})", servers_text(cell_->stub->servers)) : "None");
}

// The discovery runs in the first lookup, under the cell's lock, so that lookups at once wait for
// it and share its stub. It only reads two small files (and asks resolved), and nothing in it
// can be cancelled half-way.
asio::awaitable<Result<std::shared_ptr<Outside::Stub>>> Outside::stub() {
    std::lock_guard lock(cell_->mutex);
    if (!cell_->stub) {
        auto stub = std::make_shared<Stub>();
        stub->servers = own_dns_servers_discover(interface_, *settings_);
        stub->settings = settings_;
        cell_->stub = std::move(stub);
        ++cell_->discoveries;
    }
    co_return cell_->stub;
}

std::size_t Outside::discoveries() const {
    std::lock_guard lock(cell_->mutex);
    return cell_->discoveries;
}

namespace {

// N is the address size in bytes, 4 for A and 16 for AAAA. Other records in the answer, such as a
// CNAME leading to the address, are skipped. An answer without a matching record gives an empty
// list, not an error.
template <std::size_t N>
std::vector<IpAddr> addresses_in(const Message& m, std::uint16_t type) {
    std::vector<IpAddr> out;
    ldns_rr_list* answer = ldns_pkt_answer(m.get());
    for (std::size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(answer, i);
        if (ldns_rr_get_type(rr) != type || ldns_rr_rd_count(rr) < 1) continue;
        ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
        if (ldns_rdf_size(rdf) != N) continue;
        std::array<std::uint8_t, N> b{};
        std::copy_n(ldns_rdf_data(rdf), N, b.begin());
        if constexpr (N == 4) out.push_back(IpAddr::v4(b));
        else out.push_back(IpAddr::v6(b));
    }
    return out;
}

// ask returns only NOERROR or NXDOMAIN messages, so this one test covers the failing case.
Status answer_status(const Message& m) {
    if (m.rcode() == kNxDomain) return fail("name does not exist");
    return {};
}

}  // namespace

// The host is taken by value so that it lives in the coroutine's frame while ask, which holds a
// reference to it, is suspended.
asio::awaitable<Result<std::vector<IpAddr>>> Outside::lookup_ipv4(std::string host) {
    QV_CO_TRY(auto stub, co_await this->stub());
    QV_CO_TRY(auto m, co_await stub->ask(host, kTypeA));
    QV_CO_TRY_VOID(answer_status(m));
    co_return addresses_in<4>(m, kTypeA);
}

asio::awaitable<Result<std::vector<IpAddr>>> Outside::lookup_ipv6(std::string host) {
    QV_CO_TRY(auto stub, co_await this->stub());
    QV_CO_TRY(auto m, co_await stub->ask(host, kTypeAaaa));
    QV_CO_TRY_VOID(answer_status(m));
    co_return addresses_in<16>(m, kTypeAaaa);
}

asio::awaitable<Result<std::vector<TxtRecord>>> Outside::lookup_txt(std::string host) {
    QV_CO_TRY(auto stub, co_await this->stub());
    QV_CO_TRY(auto m, co_await stub->ask(host, kTypeTxt));
    QV_CO_TRY_VOID(answer_status(m));
    std::vector<TxtRecord> out;
    ldns_rr_list* answer = ldns_pkt_answer(m.get());
    for (std::size_t i = 0; answer && i < ldns_rr_list_rr_count(answer); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(answer, i);
        if (ldns_rr_get_type(rr) != kTypeTxt) continue;
        TxtRecord record;
        for (std::size_t j = 0; j < ldns_rr_rd_count(rr); ++j) {
            ldns_rdf* rdf = ldns_rr_rdf(rr, j);
            const auto* d = ldns_rdf_data(rdf);
            const std::size_t size = ldns_rdf_size(rdf);
            // Each TXT field starts with a length byte. A field of 6 bytes may announce up to 5
            // characters; announcing 6 would read past its end, so that string is skipped.
            if (size < 1 || d[0] + 1u > size) continue;
            record.emplace_back(reinterpret_cast<const char*>(d + 1), d[0]);
        }
        // One entry per TXT record, with its strings left unjoined. A record whose strings were
        // all skipped still adds an empty entry.
        out.push_back(std::move(record));
    }
    co_return out;
}

void Outside::clear_cache() {
    std::shared_ptr<Stub> stub;
    {
        std::lock_guard lock(cell_->mutex);
        // Copies the pointer and releases the cell before locking the stub, so the two mutexes are
        // not held together. The servers stay as found, and without a stub there is nothing to
        // clear.
        stub = cell_->stub;
    }
    if (!stub) return;
    std::lock_guard lock(stub->mutex);
    stub->cache.clear();
}

// The new object has its own cell, so its first lookup finds the servers again and starts with an
// empty cache. This object and its running lookups are not touched.
std::shared_ptr<Resolver> Outside::reset() const { return std::make_shared<Outside>(interface_, *settings_); }

}  // namespace qv::dns
