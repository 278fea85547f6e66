/*
 * Converts join and access tickets between their text and their structs. Parsing trims the text,
 * matches the prefix, decodes the base32 and only then checks what the fields mean; an access
 * ticket's bytes pass through read_access_body, read_router and read_direct on the way. The
 * writers emit fields in the order the readers take them, so both sides must change together. A
 * parse that fails at any step returns an error and no partial ticket.
 */
#include "control/ticket.hpp"

#include <algorithm>

#include "base/base32.hpp"
#include "base/url.hpp"
#include "control/chain_text.hpp"
#include "control/encoding.hpp"
#include "control/rules.hpp"
#include "crypto/ed25519.hpp"

namespace qv::control {
namespace {

// Both prefixes must stay lower case: starts_with_ignoring_case folds the text but not the prefix,
// so a capital here would never match.
constexpr std::string_view join_prefix = "qvjoin";
constexpr std::string_view access_prefix = "qvaccess";
// First byte of an access ticket's body, ahead of the fields.
constexpr std::uint8_t access_version = 1;

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

bool starts_char(std::string_view text, std::size_t at) {
    // UTF-8 continuation bytes have the form 10xxxxxx, so any other byte, or the end of the text,
    // is a place where cutting splits no character.
    return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xc0) != 0x80;
}

// The base32 part after a prefix, read as chain text reads base32: white space at its ends
// ignored, either case.
std::optional<Bytes> decode_after_prefix(std::string_view text, std::size_t prefix_size) {
    auto b = base32_decode_relaxed(text.substr(prefix_size));
    if (!b) return std::nullopt;
    return std::move(*b);
}

Decoded<SocketAddr> read_direct(Decoder& d) {
    auto family = d.index(2);
    if (!family) return std::unexpected(family.error());
    IpAddr ip;
    // The index decides the form of the address that follows: 0 means IPv4, otherwise 16 raw IPv6
    // bytes.
    if (*family == 0) {
        auto a = d.ipv4();
        if (!a) return std::unexpected(a.error());
        ip = *a;
    } else {
        auto r = d.raw(16);
        if (!r) return std::unexpected(r.error());
        std::array<std::uint8_t, 16> b;
        std::copy(r->begin(), r->end(), b.begin());
        ip = IpAddr::v6(b);
    }
    auto port = d.u16();
    if (!port) return std::unexpected(port.error());
    return SocketAddr{ip, *port};
}

Decoded<TicketRouter> read_router(Decoder& d) {
    TicketRouter r;
    auto name = d.string();
    if (!name) return std::unexpected(name.error());
    r.name = std::move(*name);
    auto id = d.public_key();
    if (!id) return std::unexpected(id.error());
    r.id = *id;
    auto has_relay = d.presence();
    if (!has_relay) return std::unexpected(has_relay.error());
    // The string is in the bytes only when the presence flag is set; reading it regardless would
    // shift every later field.
    if (*has_relay) {
        auto relay = d.string();
        if (!relay) return std::unexpected(relay.error());
        r.relay = std::move(*relay);
    }
    auto direct = d.list<SocketAddr>(read_direct, 2);
    if (!direct) return std::unexpected(direct.error());
    r.direct = std::move(*direct);
    return r;
}

Decoded<AccessTicket> read_access_body(Decoder& d) {
    // Expects the version byte to have been taken off already. It only decodes: the key, the pool
    // address and the router rules are checked by access_ticket_parse afterwards.
    AccessTicket t;
    auto network = d.array32();
    if (!network) return std::unexpected(network.error());
    t.network = *network;
    auto ipv4 = d.optional_ipv4_prefix();
    if (!ipv4) return std::unexpected(ipv4.error());
    t.ipv4 = *ipv4;
    auto routers = d.list<TicketRouter>(read_router, 35);
    if (!routers) return std::unexpected(routers.error());
    t.routers = std::move(*routers);
    return t;  // bytes after the last router are ignored
}

}  // namespace

std::expected<JoinTicket, TicketError> join_ticket_parse(std::string_view text) {
    text = trim_unicode_space(text);
    if (!starts_with_ignoring_case(text, join_prefix) || !starts_char(text, join_prefix.size()))
        return std::unexpected(TicketError{});
    auto body = decode_after_prefix(text, join_prefix.size());
    // The network's 32 bytes come first, then the contact's 32. The exact size keeps the fixed
    // copies below in bounds.
    if (!body || body->size() != 64) return std::unexpected(TicketError{});
    JoinTicket t;
    std::copy(body->begin(), body->begin() + 32, t.network.begin());
    std::copy(body->begin() + 32, body->end(), t.contact.begin());
    // Not every 32-byte string encodes an Ed25519 point, so the right length alone does not make a
    // key.
    if (!crypto::is_point(t.network) || !crypto::is_point(t.contact)) return std::unexpected(TicketError{});
    return t;
}

std::optional<std::string> router_list_check(const std::vector<TicketRouter>& routers) {
    // The reason texts spell out the limits 16 and 8, so a change to ticket_routers_max or
    // ticket_router_direct_max must change them too.
    if (routers.empty() || routers.size() > ticket_routers_max) return "it names no router, or more than 16";
    for (std::size_t i = 0; i < routers.size(); ++i) {
        const TicketRouter& r = routers[i];
        if (!is_dns_label(r.name)) return "a router's name is no DNS label";
        // Comparing with earlier entries only looks at each pair once, at most 120 pairs for 16
        // routers. A shared name or a shared id is enough to refuse.
        for (std::size_t j = 0; j < i; ++j)
            if (routers[j].name == r.name || routers[j].id == r.id) return "a router is named twice";
        if (r.relay) {
            auto url = Url::parse(*r.relay);
            if (!url) return "a router's relay is no URL";
            if ((url->scheme() != "http" && url->scheme() != "https") || url->host().empty())
                return "a router's relay is no HTTP(S) URL";
        }
        if (r.direct.size() > ticket_router_direct_max) return "a router has more than 8 direct addresses";
    }
    return std::nullopt;
}

std::expected<AccessTicket, AccessTicketError> access_ticket_parse(std::string_view text) {
    auto refuse = [](std::string reason) { return std::unexpected(AccessTicketError{std::move(reason)}); };
    text = trim_unicode_space(text);
    // Tested before decoding, so an overlong text costs no base32 work. White space removed by the
    // trim does not count.
    if (text.size() > access_ticket_max_size) return refuse("too long");
    if (!starts_with_ignoring_case(text, access_prefix) || !starts_char(text, access_prefix.size()))
        return refuse("garbled");
    auto body = decode_after_prefix(text, access_prefix.size());
    // An empty body must be refused here because the next step reads its first byte.
    if (!body || body->empty()) return refuse("garbled");
    // Checked before the fields are decoded, so that a ticket with a different layout is reported
    // as another version and not as garbled.
    if ((*body)[0] != access_version) return refuse("another version");
    Decoder d(ByteView(*body).subspan(1));
    auto t = read_access_body(d);
    if (!t) return refuse("garbled");
    if (!crypto::is_point(t->network)) return refuse("the network is no owner's key");
    if (t->ipv4 && !ipv4_pool_check(t->ipv4->addr(), t->ipv4->len()))
        return refuse("the IPv4 address is no customer's in its own pool");
    if (auto reason = router_list_check(t->routers)) return refuse(std::move(*reason));
    return std::move(*t);
}

std::string join_ticket_to_text(const JoinTicket& t) {
    Bytes body(t.network.begin(), t.network.end());
    // Network, then contact, as join_ticket_parse splits them. The 64 bytes become 103 base32
    // characters.
    append(body, t.contact);
    return std::string(join_prefix) + base32_encode(body);
}

Bytes access_ticket_body(const AccessTicket& t) {
    Bytes out;
    Encoder e(out);
    // Nothing is validated while writing: a ticket that breaks the router or pool rules is still
    // encoded, and access_ticket_parse refuses it later.
    e.u8(access_version).array32(t.network).optional_ipv4_prefix(t.ipv4).count(t.routers.size());
    for (const auto& r : t.routers) {
        e.string(r.name).array32(r.id).presence(r.relay.has_value());
        if (r.relay) e.string(*r.relay);
        e.count(r.direct.size());
        for (const auto& a : r.direct) {
            // Index 0 or 1 tells read_direct which address form follows, so these values must
            // match its branches.
            e.index(a.ip.is_v4() ? 0 : 1).raw(ByteView(a.ip.data(), a.ip.size())).varint(a.port);
        }
    }
    return out;
}

std::string access_ticket_to_text(const AccessTicket& t) {
    return std::string(access_prefix) + base32_encode(access_ticket_body(t));
}

}  // namespace qv::control
