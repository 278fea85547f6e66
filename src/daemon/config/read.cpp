/*
 * Turns a parsed TOML document into a `Config` by walking it from the root down, and stops at the
 * first value that does not fit, with a message and the source region it concerns. `read_record`
 * matches a record's keys against its `KeySpec` list and hands the value, with the key's index, to
 * the record's setter. The setter calls a value reader, and `put` stores the result or passes the
 * failure on; sections and lists of records nest the same way. The index is the one link between a
 * key list and its setter, so the two must change together.
 */
#include "daemon/config/read.hpp"

#include <array>
#include <cmath>
#include <span>

#include "base/base32.hpp"
#include "base/hex.hpp"
#include "base/text.hpp"
#include "control/network_id.hpp"
#include "crypto/ed25519.hpp"

namespace qv::daemon::config {
namespace {

using Fail = std::unexpected<ReadFailure>;
using Status = Read<void>;

Fail fail_at(std::string message, const toml::source_region& where) {
    return Fail(ReadFailure{std::move(message), where});
}

// A TOML date or time reaches the record readers as a table of one entry whose key is this
// word, and a form that takes strings sees its text: the reading such a table gets is the one
// of that entry.
constexpr std::string_view kDateTimeKey = "$__toml_private_datetime";

bool is_date_time(const toml::node& n) { return n.is_date() || n.is_time() || n.is_date_time(); }

std::string date_time_text(const toml::node& n) {
    // toml++ keeps dates, times and date-times as three node types, so the pointers are tried in
    // turn; any other node would give an empty text.
    std::ostringstream out;
    if (auto d = n.as_date()) out << *d;
    else if (auto t = n.as_time()) out << *t;
    else if (auto dt = n.as_date_time()) out << *dt;
    return out.str();
}

std::string float_text(double d) {
    // NaN and the infinities leave first, because their text has neither a point nor an "e" and
    // would end up as "inf.0".
    if (std::isnan(d)) return "NaN";
    if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
    std::string s = fmt::format("{}", d);
    // A whole number is printed without its point, so 5.0 comes out as "5"; the suffix makes it
    // "5.0" again and the message cannot be mistaken for one about an integer. 1e20 prints as
    // "1e+20" and stays as it is.
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// What a value is, in the wrong-kind message: "boolean `true`", "integer `5`", "string \"x\"",
// "sequence" or "map".
std::string found(const toml::node& n) {
    if (auto b = n.as_boolean()) return fmt::format("boolean `{}`", b->get());
    if (auto i = n.as_integer()) return fmt::format("integer `{}`", i->get());
    if (auto f = n.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
    if (auto s = n.as_string()) return "string " + quote_text(s->get());
    if (n.is_array()) return "sequence";
    // Dates and times have no branch of their own and end here, in line with the one-entry table
    // they are read as.
    return "map";
}

Fail invalid_type(const toml::node& n, std::string_view expected) {
    return fail_at(fmt::format("invalid type: {}, expected {}", found(n), expected), n.source());
}

// --- Value kinds ------------------------------------------------------------------------------

Read<bool> read_bool(const toml::node& n) {
    if (auto b = n.as_boolean()) return b->get();
    return invalid_type(n, "a boolean");
}

// The caller gives the expected form, so a wrong kind is reported in the field's own terms (an IP
// address, a path) although the test is just for a string. Whether the text has that form is left
// to the caller.
Read<std::string> read_string_as(const toml::node& n, std::string_view expected) {
    if (auto s = n.as_string()) return s->get();
    return invalid_type(n, expected);
}
Read<std::string> read_string(const toml::node& n) { return read_string_as(n, "a string"); }

Read<std::filesystem::path> read_path(const toml::node& n) {
    QV_TRY(auto s, read_string_as(n, "path string"));
    // The text is taken as written: it is not resolved against the configuration file's directory,
    // and whether the path exists is not looked at here.
    return std::filesystem::path(s);
}

// TOML integers arrive as signed 64-bit numbers, so the upper bound matters for the narrower types
// alone: a u16 takes 65535 and refuses 65536, while a u64 field can hold at most
// 9223372036854775807.
template <class T>
Read<T> read_unsigned(const toml::node& n, std::string_view expected) {
    auto i = n.as_integer();
    if (!i) return invalid_type(n, expected);
    std::int64_t v = i->get();
    // The sign is tested before the cast: -1 as an unsigned number is 18446744073709551615, which
    // a u64 bound would let through.
    if (v < 0 || std::uint64_t(v) > std::uint64_t(std::numeric_limits<T>::max()))
        return fail_at(fmt::format("invalid value: integer `{}`, expected {}", v, expected), n.source());
    return T(v);
}
Read<std::uint16_t> read_u16(const toml::node& n) { return read_unsigned<std::uint16_t>(n, "u16"); }
Read<std::uint32_t> read_u32(const toml::node& n) { return read_unsigned<std::uint32_t>(n, "u32"); }
Read<std::uint64_t> read_u64(const toml::node& n) { return read_unsigned<std::uint64_t>(n, "u64"); }

Read<Url> read_url(const toml::node& n) {
    QV_TRY(auto s, read_string_as(n, "a string representing an URL"));
    auto url = Url::parse(s);
    if (!url) return fail_at(url_failure(url.error(), s), n.source());
    return *std::move(url);
}

// A new object is made per call, so the same URL written in two places gives two pointers. Code
// that compares relays has to look at the text as well as the pointer.
Read<RelayUrl> read_relay_url(const toml::node& n) {
    QV_TRY(auto url, read_url(n));
    return std::make_shared<const Url>(std::move(url));
}

Read<IpAddr> read_ip_addr(const toml::node& n) {
    QV_TRY(auto s, read_string_as(n, "IP address"));
    auto ip = IpAddr::parse(s);
    if (!ip) return fail_at("invalid IP address syntax", n.source());
    return *ip;
}

Read<SocketAddr> read_socket_addr(const toml::node& n) {
    QV_TRY(auto s, read_string_as(n, "socket address"));
    auto a = parse_socket_addr(s);
    if (!a) return fail_at("invalid socket address syntax", n.source());
    return *a;
}

Read<IpPrefix> read_prefix(const toml::node& n, bool v4_only) {
    QV_TRY(auto s, read_string_as(n, v4_only ? "IPv4 network address" : "IPv4 or IPv6 network address"));
    auto p = IpPrefix::parse(s);
    // Under `v4_only` an IPv6 prefix gets the same syntax message as unreadable text: `fd00::/8`
    // parses, but is refused for its family.
    if (!p || (v4_only && !p->addr().is_v4())) return fail_at("invalid IP address syntax", n.source());
    return *p;
}

Read<control::NetworkId> read_network_id(const toml::node& n) {
    QV_TRY(auto s, read_string(n));
    auto id = control::network_id_parse(s);
    if (!id) return fail_at(id.error().to_string(), n.source());
    return *id;
}

Read<control::NodeId> read_node_id(const toml::node& n) {
    QV_TRY(auto s, read_string(n));
    auto id = parse_node_id(s);
    if (!id) return fail_at(id.error(), n.source());
    return *id;
}

// The element type comes from what `item` returns, so the same template serves plain values and
// whole records. A failing item discards what was collected before it, and its failure is passed
// on unchanged, so the message points into the list and not at the list as a whole. An empty array
// gives an empty vector.
template <class F>
auto read_list(const toml::node& n, F&& item)
    -> Read<std::vector<typename std::invoke_result_t<F, const toml::node&>::value_type>> {
    using T = typename std::invoke_result_t<F, const toml::node&>::value_type;
    auto a = n.as_array();
    if (!a) return invalid_type(n, "a sequence");
    std::vector<T> out;
    out.reserve(a->size());
    for (const toml::node& e : *a) {
        QV_TRY(auto v, item(e));
        out.push_back(std::move(v));
    }
    return out;
}

Read<std::map<std::string, std::vector<IpAddr>>> read_hosts(const toml::node& n) {
    std::map<std::string, std::vector<IpAddr>> out;
    // Read as a table of one entry, a date-time would be one host whose addresses are a string.
    // The message is therefore the one for that entry, not the "a map" one below, and this test
    // has to come first.
    if (is_date_time(n)) {
        return fail_at(fmt::format("invalid type: string {}, expected a sequence",
                                   quote_text(date_time_text(n))),
                       n.source());
    }
    auto t = n.as_table();
    if (!t) return invalid_type(n, "a map");
    for (auto&& [k, v] : *t) {
        QV_TRY(auto list, read_list(v, read_ip_addr));
        // A toml++ table holds a key once, so `emplace` does not meet a name that is already in
        // the map and no addresses are dropped.
        out.emplace(std::string(k.str()), std::move(list));
    }
    return out;
}

// The untagged forms try the value whole, so a failure inside one form is not reported.
bool all_strings(const toml::array& a) {
    for (const toml::node& e : a)
        if (!e.is_string()) return false;
    return true;
}

// A lone string becomes a list of one, so `via = "a"` and `via = ["a"]` give the same result. An
// empty array also passes `all_strings`, having no item of another kind, and gives an empty list.
Read<std::vector<std::string>> read_one_or_more(const toml::node& n) {
    if (auto s = n.as_string()) return std::vector<std::string>{s->get()};
    if (auto a = n.as_array(); a && all_strings(*a)) {
        std::vector<std::string> out;
        for (const toml::node& e : *a) out.push_back(e.as_string()->get());
        return out;
    }
    // The failure is placed at the whole value: `["a", 5]` is reported at the array, not at the 5.
    return fail_at("data did not match any variant of untagged enum OneOrMore", n.source());
}

Read<Written> read_dns_servers(const toml::node& n) {
    if (auto a = n.as_array()) {
        std::vector<IpAddr> out;
        bool ok = true;
        for (const toml::node& e : *a) {
            auto s = e.as_string();
            // An item that is not a string counts as a failed parse, so both faults take the same
            // way out.
            auto ip = s ? IpAddr::parse(s->get()) : std::nullopt;
            if (!ip) {
                ok = false;
                break;
            }
            out.push_back(*ip);
        }
        if (ok) return Written(std::move(out));
    }
    // An array with a bad item also comes past here. It is not a string, so it goes on to the
    // general message at the end; the message that names the two forms is kept for a wrong word.
    if (auto s = n.as_string()) {
        if (s->get() == "exit") return Written(DnsExit{});
        return fail_at(fmt::format("{}: [dns] servers are addresses, or \"exit\"", quote_text(s->get())),
                       n.source());
    }
    return fail_at("data did not match any variant of untagged enum Written", n.source());
}

Read<Upstream> read_upstream(const toml::node& n) {
    QV_TRY(auto s, read_string(n));
    if (s == "uplink") return Upstream::uplink;
    return fail_at(fmt::format("{}: [forwarding] upstream is \"uplink\", the host's uplink", quote_text(s)),
                   n.source());
}

Read<Congestion> congestion_variant(std::string_view name, const toml::source_region& where) {
    // The index found is cast straight to the enumeration, so this order must follow the numeric
    // values of `Congestion`: "bbr" stands at index 2, which is `Congestion::bbr`. The match is
    // exact, so "BBR" is an unknown variant.
    static constexpr std::array<std::string_view, 4> names{"cubic", "newreno", "bbr", "none"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (name == names[i]) return Congestion(i);
    return fail_at(fmt::format("unknown variant `{}`, expected one of `cubic`, `newreno`, `bbr`, `none`",
                               escape_controls(name)),
                   where);
}

Read<Congestion> read_congestion(const toml::node& n) {
    if (auto s = n.as_string()) return congestion_variant(s->get(), n.source());
    if (auto t = n.as_table()) {
        // The table form of an enumeration: one key naming the variant.
        if (t->empty()) return fail_at("expected table with exactly 1 entry, found empty table", n.source());
        if (t->size() > 1) return fail_at("wanted exactly 1 element, more than 1 element", n.source());
        // The key names the variant, so an unknown name is reported at the key rather than at the
        // table around it.
        return congestion_variant(t->begin()->first.str(), t->begin()->first.source());
    }
    return fail_at("wanted string or table", n.source());
}

// --- Records ----------------------------------------------------------------------------------

struct KeySpec {
    // Compared byte for byte with the key in the file, and also the name shown in messages.
    std::string_view name;
    // Looked at in the table form alone. The positional form goes by `may_end`, so a required key
    // must leave that false to be required in both.
    bool required = false;
    // In the positional form (an array of the values in key order), may the array end before
    // this key? Keys with a default value may; optional keys only where the record as a whole
    // has defaults.
    bool may_end = false;
};

// One key gives its name, two are joined by "or", and more become a list: the route keys read "one
// of `prefix`, `to`, `via`". Names keep the order of the key list.
std::string key_list(std::span<const KeySpec> keys) {
    if (keys.size() == 1) return fmt::format("`{}`", keys[0].name);
    if (keys.size() == 2) return fmt::format("`{}` or `{}`", keys[0].name, keys[1].name);
    std::string out = "one of ";
    for (std::size_t i = 0; i < keys.size(); ++i) out += fmt::format("{}`{}`", i ? ", " : "", keys[i].name);
    return out;
}

// The table rule: keys in the table's order (byte order of the names), each matched exactly
// against the record's list; then the first required key not seen, in list order.
// Where a record stands decides what a date-time there reads as: a section takes it as a value
// of the wrong kind (a map), an entry of a list of records as a table with one unknown key.
enum class Place { section, list_entry };

// `record` comes in holding its defaults, and a key that is not written leaves its field at them.
// `name` serves the messages. A failure from `set` ends the record at once and the half-filled
// copy is dropped, so a caller sees either a whole record or the first failure.
template <class R, class Set>
Read<R> read_record(const toml::node& n, std::string_view name, std::span<const KeySpec> keys, R record,
                    Set&& set, Place place = Place::section) {
    if (auto t = n.as_table()) {
        std::vector<bool> seen(keys.size());
        for (auto&& [k, v] : *t) {
            std::size_t i = 0;
            while (i < keys.size() && keys[i].name != k.str()) ++i;
            if (i == keys.size())
                return fail_at(fmt::format("unknown field `{}`, expected {}", escape_controls(k.str()),
                                           key_list(keys)),
                               k.source());
            if (seen[i])
                return fail_at(fmt::format("duplicate field `{}`", escape_controls(k.str())), k.source());
            seen[i] = true;
            // Values are read before missing keys are looked for, so a bad value wins over an
            // absent key: a `[[hint]]` with `direct = 5` and no `name` is reported for `direct`.
            QV_TRY_VOID(set(record, i, v));
        }
        // A missing key has no place of its own, so the failure points at the table. A `[[set]]`
        // with neither of its keys is reported for `name`, the first in the list.
        for (std::size_t i = 0; i < keys.size(); ++i)
            if (!seen[i] && keys[i].required)
                return fail_at(fmt::format("missing field `{}`", keys[i].name), n.source());
        return record;
    }
    if (auto a = n.as_array()) {
        // The loop runs over the keys, so a short array is judged at the first key it does not
        // reach. `resolver = []` fails with length 0 because `here` must be given; an array with
        // just the address passes, and `sets` stays empty.
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (i < a->size()) {
                QV_TRY_VOID(set(record, i, (*a)[i]));
            } else if (!keys[i].may_end) {
                return fail_at(fmt::format("invalid length {}, expected struct {} with {} elements",
                                           a->size(), name, keys.size()),
                               n.source());
            }
        }
        return record;
    }
    // Tables and arrays have returned by now. A date-time standing for a section skips this and
    // gets the wrong-kind message, where `found` calls it a map.
    if (is_date_time(n) && place == Place::list_entry)
        return fail_at(fmt::format("unknown field `{}`, expected {}", kDateTimeKey, key_list(keys)),
                       n.source());
    return invalid_type(n, fmt::format("struct {}", name));
}

// Lets a setter read and store in one expression. On failure the field keeps its earlier value,
// and the failure goes up unchanged, with the place the value reader gave it.
template <class T>
Status put(T& field, Read<T>&& r) {
    if (!r) return Fail(std::move(r).error());
    field = std::move(*r);
    return {};
}
// For an optional field the first form cannot be deduced: `T` would have to be the optional and
// its content at once. This one lets readers return the plain value, and the optional is filled on
// success alone.
template <class T>
Status put(std::optional<T>& field, Read<T>&& r) {
    if (!r) return Fail(std::move(r).error());
    field = std::move(*r);
    return {};
}

// Every key may end the array, because the record has defaults throughout: `[false, "qv1"]` sets
// `enabled` and `name`, and leaves `mtu` at 1280 and `vrf` unset.
constexpr KeySpec kInterfaceKeys[] = {{"enabled", false, true},
                                      {"name", false, true},
                                      {"mtu", false, true},
                                      {"vrf", false, true}};
Read<Interface> read_interface(const toml::node& n) {
    return read_record(n, "Interface", kInterfaceKeys, Interface{},
                       [](Interface& r, std::size_t i, const toml::node& v) {
                           switch (i) {
                           case 0: return put(r.enabled, read_bool(v));
                           case 1: return put(r.name, read_string(v));
                           case 2: return put(r.mtu, read_u16(v));
                           // `default` stands for the last key of the list. A key appended to the
                           // list without a case of its own would land here and write to `vrf`;
                           // the other setters that end in `default` work the same way.
                           default: return put(r.vrf, read_u32(v));
                           }
                       });
}

constexpr KeySpec kEndpointKeys[] = {{"relays", false, true},
                                     {"n0_address_lookup", false, true},
                                     {"lookup", false, true},
                                     {"mdns", false, true},
                                     {"port", false, true},
                                     {"bind", false, true},
                                     {"extra_ca_roots", false, true},
                                     {"hosts", false, true},
                                     {"congestion", false, true},
                                     {"wire_congestion", false, true},
                                     {"packet_threshold", false, true}};
Read<EndpointSection> read_endpoint(const toml::node& n) {
    return read_record(n, "EndpointSection", kEndpointKeys, EndpointSection{},
                       [](EndpointSection& r, std::size_t i, const toml::node& v) -> Status {
                           switch (i) {
                           // `relays = []` fills the optional with an empty list, which stays
                           // distinct from an absent key and its default relays.
                           case 0: return put(r.relays, read_list(v, read_relay_url));
                           case 1: return put(r.n0_address_lookup, read_bool(v));
                           case 2: return put(r.lookup, read_list(v, read_url));
                           case 3: return put(r.mdns, read_bool(v));
                           case 4: return put(r.port, read_u16(v));
                           case 5: return put(r.bind, read_list(v, read_socket_addr));
                           case 6: return put(r.extra_ca_roots, read_list(v, read_path));
                           // The one field here whose table has free keys: host names are not
                           // matched against a key list, so no name is unknown.
                           case 7: return put(r.hosts, read_hosts(v));
                           case 8: return put(r.congestion, read_congestion(v));
                           case 9: return put(r.wire_congestion, read_congestion(v));
                           default: return put(r.packet_threshold, read_u32(v));
                           }
                       });
}

// Lists of records: an array whose items are read in order; the first failure ends the list.
template <class F>
auto read_records(const toml::node& n, F&& item) {
    return read_list(n, std::forward<F>(item));
}

// `relay` may be left out of a table but not cut off an array: `["a"]` fails with length 1,
// expected 3 elements. With two values the array is accepted and `direct` stays empty.
constexpr KeySpec kHintKeys[] = {{"name", true}, {"relay"}, {"direct", false, true}};
Read<Hint> read_hint(const toml::node& n) {
    return read_record(
        n, "Hint", kHintKeys, Hint{},
        [](Hint& r, std::size_t i, const toml::node& v) -> Status {
            switch (i) {
            case 0: return put(r.name, read_string(v));
            case 1: return put(r.relay, read_relay_url(v));
            default: return put(r.direct, read_list(v, read_socket_addr));
            }
        },
        Place::list_entry);
}

constexpr KeySpec kForwardingKeys[] = {{"enabled", false, true}, {"upstream", false, true}};
Read<Forwarding> read_forwarding(const toml::node& n) {
    return read_record(n, "Forwarding", kForwardingKeys, Forwarding{},
                       [](Forwarding& r, std::size_t i, const toml::node& v) -> Status {
                           if (i == 0) return put(r.enabled, read_bool(v));
                           return put(r.upstream, read_upstream(v));
                       });
}

// A table must have `via`; an entry without `prefix` or `to` is still read, with that optional
// left empty. An array must give all three, since none of them may end it.
constexpr KeySpec kRouteKeys[] = {{"prefix"}, {"to"}, {"via", true}};
Read<WrittenRoute> read_route(const toml::node& n) {
    return read_record(
        n, "WrittenRoute", kRouteKeys, WrittenRoute{},
        [](WrittenRoute& r, std::size_t i, const toml::node& v) -> Status {
            switch (i) {
            // `false` admits both address families, unlike the IPv4-only prefixes of `[lan]` and
            // `[access]`.
            case 0: return put(r.prefix, read_prefix(v, false));
            case 1: return put(r.to, read_string(v));
            default: return put(r.via, read_one_or_more(v));
            }
        },
        Place::list_entry);
}

constexpr KeySpec kSetKeys[] = {{"name", true}, {"prefixes", true}};
Read<SetConfig> read_set(const toml::node& n) {
    return read_record(
        n, "SetConfig", kSetKeys, SetConfig{},
        [](SetConfig& r, std::size_t i, const toml::node& v) -> Status {
            if (i == 0) return put(r.name, read_string(v));
            // The path alone is kept; the file with the prefixes is not opened while the
            // configuration is read.
            return put(r.prefixes, read_path(v));
        },
        Place::list_entry);
}

constexpr KeySpec kDnsKeys[] = {{"servers", false, true}};
Read<Dns> read_dns(const toml::node& n) {
    // With one key the index is 0 whenever the setter runs, so it is left unnamed. A written
    // `servers` replaces the record's two default addresses as a whole; an empty `[dns]` keeps
    // them.
    return read_record(n, "Dns", kDnsKeys, Dns{}, [](Dns& r, std::size_t, const toml::node& v) {
        return put(r.servers, read_dns_servers(v));
    });
}

constexpr KeySpec kResolverKeys[] = {{"here", true}, {"sets", false, true}};
Read<Resolver> read_resolver(const toml::node& n) {
    return read_record(n, "Resolver", kResolverKeys, Resolver{},
                       [](Resolver& r, std::size_t i, const toml::node& v) -> Status {
                           if (i == 0) return put(r.here, read_socket_addr(v));
                           return put(r.sets, read_list(v, read_string));
                       });
}

// Leaving out the section is no fault, as `Config` holds it as an optional. Once written it must
// be complete: an empty `[socks]` is reported for the missing `listen`.
constexpr KeySpec kSocksKeys[] = {{"listen", true}, {"via", true}};
Read<Socks> read_socks(const toml::node& n) {
    return read_record(n, "Socks", kSocksKeys, Socks{},
                       [](Socks& r, std::size_t i, const toml::node& v) -> Status {
                           if (i == 0) return put(r.listen, read_socket_addr(v));
                           return put(r.via, read_string(v));
                       });
}

constexpr KeySpec kUplinkKeys[] = {{"interface", true}};
Read<Uplink> read_uplink(const toml::node& n) {
    return read_record(n, "Uplink", kUplinkKeys, Uplink{}, [](Uplink& r, std::size_t, const toml::node& v) {
        return put(r.interface, read_string(v));
    });
}

constexpr KeySpec kLanKeys[] = {{"interface", true}, {"address", true}};
Read<Lan> read_lan(const toml::node& n) {
    return read_record(n, "Lan", kLanKeys, Lan{}, [](Lan& r, std::size_t i, const toml::node& v) -> Status {
        if (i == 0) return put(r.interface, read_string(v));
        // `true` restricts the LAN's address to IPv4.
        return put(r.address, read_prefix(v, true));
    });
}

// As with the hints, `relay` is optional in a table but holds its place in an array: name and ID
// alone fail with length 2, while name, ID and relay are enough.
constexpr KeySpec kAccessRouterKeys[] = {{"name", true}, {"id", true}, {"relay"}, {"direct", false, true}};
Read<AccessRouter> read_access_router(const toml::node& n) {
    return read_record(
        n, "AccessRouter", kAccessRouterKeys, AccessRouter{},
        [](AccessRouter& r, std::size_t i, const toml::node& v) -> Status {
            switch (i) {
            case 0: return put(r.name, read_string(v));
            case 1: return put(r.id, read_node_id(v));
            case 2: return put(r.relay, read_relay_url(v));
            default: return put(r.direct, read_list(v, read_socket_addr));
            }
        },
        Place::list_entry);
}

constexpr KeySpec kAccessKeys[] = {{"serve", false, true},     {"vrf", false, true},
                                   {"tables", false, true},    {"network", false, true},
                                   {"ipv4", false, true},      {"pin", false, true},
                                   {"registrar", false, true}, {"router", false, true}};
// No key is required, so an empty `[access]` is accepted. It still fills the optional in `Config`,
// with `serve` false, and so differs from a file without the section.
Read<Access> read_access(const toml::node& n) {
    return read_record(n, "Access", kAccessKeys, Access{},
                       [](Access& r, std::size_t i, const toml::node& v) -> Status {
                           switch (i) {
                           case 0: return put(r.serve, read_bool(v));
                           case 1: return put(r.vrf, read_u32(v));
                           case 2: return put(r.tables, read_u32(v));
                           case 3: return put(r.network, read_network_id(v));
                           case 4: return put(r.ipv4, read_prefix(v, true));
                           case 5: return put(r.pin, read_string(v));
                           case 6: return put(r.registrar, read_string(v));
                           // Records inside a record: each router goes through `read_record` with
                           // its own key list, so an unknown key there is reported with the
                           // router's keys, not with these.
                           default: return put(r.router, read_records(v, read_access_router));
                           }
                       });
}

// The position is the index that the setter in `config_read_root` switches on: `dns` is the ninth
// name and case 8. `member_routes` and `router_routes` have no entry, so a file that writes one of
// them is refused for an unknown field.
constexpr KeySpec kRootKeys[] = {{"chain", false, true},     {"announce_interval", false, true},
                                 {"interface", false, true}, {"endpoint", false, true},
                                 {"hint", false, true},      {"forwarding", false, true},
                                 {"route", false, true},     {"set", false, true},
                                 {"dns", false, true},       {"resolver", false, true},
                                 {"socks", false, true},     {"uplink", false, true},
                                 {"lan", false, true},       {"access", false, true}};

}  // namespace

std::string url_failure(std::string_view reason, std::string_view text) {
    return fmt::format("{}: {}", reason, quote_text(text));
}

// The length picks the form. 32 bytes are 256 bits: 64 hex digits of 4 bits, or 52 base32
// characters of 5, as 51 would carry just 255. Text of another length is refused before any
// decoding.
std::expected<control::NodeId, std::string> parse_node_id(std::string_view text) {
    control::NodeId id{};
    if (text.size() == 64) {
        // The digits are checked here because nothing is read back from `from_hex_into`. Capital
        // letters are refused, so an ID in upper-case hex fails even though its length is right.
        for (char c : text)
            if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
                return std::unexpected("failed to decode hex string");
        from_hex_into(text, id);
    } else {
        if (text.size() != 52) return std::unexpected("invalid length");
        auto bytes = base32_decode(text);
        // The size must be settled before the copy, which writes as many bytes as were decoded
        // into an array of fixed size.
        if (!bytes || bytes->size() != 32) return std::unexpected("failed to decode base32 string");
        std::copy(bytes->begin(), bytes->end(), id.begin());
    }
    // Both forms meet here: 32 well-decoded bytes are not enough, they must also pass as a point
    // of the curve.
    if (!crypto::is_point(id)) return std::unexpected("data is not a valid public key");
    return id;
}

std::optional<SocketAddr> parse_socket_addr(std::string_view text) { return SocketAddr::parse(text); }

const char* congestion_name(Congestion c) {
    // The words are those `congestion_variant` accepts, so a name given out here can be read back.
    // There is no `default`, which lets a compiler warn about an enumerator without a case; "?" is
    // left for a value outside the enumeration.
    switch (c) {
    case Congestion::cubic: return "cubic";
    case Congestion::newreno: return "newreno";
    case Congestion::bbr: return "bbr";
    case Congestion::none: return "none";
    }
    return "?";
}

// The root is a table by its type, so the array and date-time branches do not arise here. No key
// is required: an empty document gives `Config{}` with its defaults. With faults in both `chain`
// and `access`, the one in `access` is reported, even if `chain` stands first in the file, because
// the table is walked in name order.
Read<Config> config_read_root(const toml::table& root) {
    return read_record(root, "Config", kRootKeys, Config{},
                       [](Config& r, std::size_t i, const toml::node& v) -> Status {
                           switch (i) {
                           case 0: return put(r.chain, read_path(v));
                           case 1: return put(r.announce_interval, read_u64(v));
                           case 2: return put(r.interface, read_interface(v));
                           case 3: return put(r.endpoint, read_endpoint(v));
                           case 4: return put(r.hint, read_records(v, read_hint));
                           case 5: return put(r.forwarding, read_forwarding(v));
                           // The entries are kept as written. `member_routes` and `router_routes`
                           // are still empty when this reader returns; `config_split_routes` runs
                           // after it.
                           case 6: return put(r.route, read_records(v, read_route));
                           case 7: return put(r.set, read_records(v, read_set));
                           case 8: return put(r.dns, read_dns(v));
                           // From here on the sections are optionals, filled when the section is
                           // written; the ones before are plain records that hold their defaults
                           // without it.
                           case 9: return put(r.resolver, read_resolver(v));
                           case 10: return put(r.socks, read_socks(v));
                           case 11: return put(r.uplink, read_uplink(v));
                           case 12: return put(r.lan, read_lan(v));
                           default: return put(r.access, read_access(v));
                           }
                       });
}

}  // namespace qv::daemon::config
