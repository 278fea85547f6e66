/*
 * Turns JSON into addresses and splits a tagged line into its tag and the rest. The address
 * readers take a value already held and write their output only on success. read_top_tagged
 * instead pulls from the reader, resolving the tag through read_tag as it passes and holding the
 * other members or elements unread by type, for build_variant to decode once the index is known.
 */
#include "ipc/codec.hpp"

namespace qv::ipc::codec {

Status read_ip(const json::Value& v, IpAddr& out, Hint hint) {
    static constexpr std::string_view expected[] = {"IP address", "IPv4 address", "IPv6 address"};
    static constexpr std::string_view syntax[] = {"invalid IP address syntax", "invalid IPv4 address syntax",
                                                  "invalid IPv6 address syntax"};
    // Indexes both tables, so they must follow the order of Hint; Hint::count has no entry and
    // must not be passed.
    const auto at = static_cast<std::size_t>(hint);
    if (v.kind != json::Value::Kind::string) return fail_msg(json::invalid_type(v, expected[at]));
    const auto ip = IpAddr::parse(v.s);
    // The family is checked after parsing: "::1" under Hint::v4 parses, yet is refused as invalid
    // IPv4 syntax.
    if (!ip || (hint == Hint::v4 && !ip->is_v4()) || (hint == Hint::v6 && !ip->is_v6()))
        return fail_msg(std::string(syntax[at]));
    out = *ip;
    return {};
}

Status read_socket_addr(const json::Value& v, SocketAddr& out) {
    if (v.kind != json::Value::Kind::string) return fail_msg(json::invalid_type(v, "socket address"));
    const auto a = SocketAddr::parse(v.s);
    if (!a) return fail_msg("invalid socket address syntax");
    out = *a;
    return {};
}

Status read_prefix(const json::Value& v, IpPrefix& out) {
    if (v.kind != json::Value::Kind::string)
        return fail_msg(json::invalid_type(v, "IPv4 or IPv6 network address"));
    const auto p = IpPrefix::parse(v.s);
    if (!p) return fail_msg("invalid IP address syntax");
    out = *p;
    return {};
}

namespace {

// The tag, read where it stands: a string naming one of `names` exactly.
Result<std::size_t> read_tag(json::Reader& r, const std::vector<std::string_view>& names) {
    // Only a name is taken here, whereas the codec for held tagged values also accepts an index.
    if (r.peek_ws() != '"') return std::unexpected(r.invalid_type_here("variant identifier"));
    r.eat();
    QV_TRY(const std::string tag, r.string_body());
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == tag) return i;
    return std::unexpected(r.fault(json::unknown_variant(tag, names)));
}

}  // namespace

Result<TopTagged> read_top_tagged(json::Reader& r, std::string_view key,
                                  const std::vector<std::string_view>& names, std::string_view expected) {
    const auto c = r.peek_ws();
    if (!c) return std::unexpected(r.peek_fault("EOF while parsing a value"));
    TopTagged top;
    if (*c == '{') {
        QV_TRY_VOID(r.enter());
        r.eat();
        top.rest.kind = json::Value::Kind::object;
        bool have = false;
        for (bool first = true;; first = false) {
            QV_TRY(auto k, r.next_key(first));
            if (!k) break;
            if (*k == key) {
                // A second tag is refused as soon as its key is read; a bad tag stops the reading.
                if (have) return std::unexpected(r.fault(fmt::format("duplicate field `{}`", key)));
                have = true;
                QV_TRY_VOID(r.colon());
                QV_TRY(top.index, read_tag(r, names));
                continue;
            }
            QV_TRY_VOID(r.colon());
            QV_TRY(auto v, r.value());
            // Unknown and repeated keys are kept in order; read_record later skips the first kind
            // and refuses the second.
            top.rest.members.emplace_back(std::move(*k), std::move(v));
        }
        QV_TRY_VOID(r.end_object());
        r.leave();
        // The tag may be the last member, so its absence is certain only after the object has
        // closed.
        if (!have) return std::unexpected(r.fault(fmt::format("missing field `{}`", key)));
        return top;
    }
    if (*c == '[') {
        QV_TRY_VOID(r.enter());
        r.eat();
        top.rest.kind = json::Value::Kind::array;
        QV_TRY(const bool any, r.next_element(true));
        if (!any) {
            QV_TRY_VOID(r.end_array());
            return std::unexpected(r.fault(fmt::format("missing field `{}`", key)));
        }
        // In array form the tag must come first: with names x and y, ["y",1,2] gives index 1 and
        // the rest [1,2].
        QV_TRY(top.index, read_tag(r, names));
        for (;;) {
            // False because the tag was already the first element; an array holding the tag alone
            // leaves rest empty.
            QV_TRY(const bool more, r.next_element(false));
            if (!more) break;
            QV_TRY(auto v, r.value());
            top.rest.items.push_back(std::move(v));
        }
        QV_TRY_VOID(r.end_array());
        r.leave();
        return top;
    }
    return std::unexpected(r.invalid_type_here(expected));
}

}  // namespace qv::ipc::codec
