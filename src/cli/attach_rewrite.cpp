// Steps, on one parse of the text:
// 1. Refuse what only a member has and the user must take out by hand, judged on the document
//    as read: the first of five settings found is the whole error.
// 2. Take out the member's settings the daemon refuses beside `[access] network`: `chain`,
//    `route` of any kind, and the hints for single members (those for every node, "*", stay).
// 3. Keep of the old `[access]` what still holds: a `pin` that names a router of the ticket,
//    and the `registrar` when the network is the same one (or the one given).
// 4. Take out the old `access`, render, and append the new section, which so always ends the
//    file. Comments above the old `[access]` and its routers stay, at the end before the new
//    one: a re-attach keeps no member copy, so dropping them would lose them. Those above the
//    removed member tables go with them, into the member copy the attach command keeps.

#include "cli/attach_rewrite.hpp"

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/text.hpp"
#include "cli/config_edit.hpp"

namespace qv::cli {

namespace {

constexpr std::string_view kRouter =
    "this node is a router ([access] serve): it serves access, and attaches to no other router";
constexpr std::string_view kForwarder =
    "this node carries traffic for others ([forwarding]): a member's work, which a device does not do. "
    "Take [forwarding] out first, if this computer is to be a device";
constexpr std::string_view kResolver =
    "this node answers its network's DNS ([resolver]), a member's work: take [resolver] out first, if "
    "this computer is to be a device";
constexpr std::string_view kProxy =
    "this node runs in proxy mode ([socks], or [interface] enabled = false): a device attaches with its "
    "TUN gate, and customers have no SOCKS gate yet (ADR 0034). Where Kelvora can run for the whole "
    "computer (as administrator), install it so; or stay in your network";
constexpr std::string_view kVrf =
    "this node's TUN gate is in a VRF ([interface] vrf): a device's default routes are the host's. "
    "Take vrf out first";

bool has_key(const TomlDocument& doc, std::optional<TomlNode> table, std::string_view key) {
    return table && doc.find(*table, key).has_value();
}

std::optional<bool> bool_at(const TomlDocument& doc, std::optional<TomlNode> table, std::string_view key) {
    if (!table) return std::nullopt;
    auto n = doc.find(*table, key);
    return n ? doc.bool_of(*n) : std::nullopt;
}

std::optional<std::string_view> member_only_setting(const TomlDocument& doc) {
    const auto access = cli_config_table(doc, "access");
    const auto forwarding = cli_config_table(doc, "forwarding");
    const auto interface = cli_config_table(doc, "interface");
    if (has_key(doc, access, "serve")) return kRouter;
    if (has_key(doc, forwarding, "upstream") || bool_at(doc, forwarding, "enabled") == true)
        return kForwarder;
    if (doc.kind_of(doc.root(), "resolver") != TomlKind::missing) return kResolver;
    if (bool_at(doc, interface, "enabled") == false || doc.kind_of(doc.root(), "socks") != TomlKind::missing)
        return kProxy;
    if (has_key(doc, interface, "vrf")) return kVrf;
    return std::nullopt;
}

// Removes every `[[hint]]` not meant for every node; the number removed, or none when `hint`
// is not an array of tables.
std::size_t remove_member_hints(TomlDocument& doc) {
    if (doc.kind_of(doc.root(), "hint") != TomlKind::array_of_tables) return 0;
    const TomlNode hints = *doc.find(doc.root(), "hint");
    const auto list = doc.elements(hints);
    std::vector<std::size_t> gone;
    for (std::size_t k = 0; k < list.size(); ++k)
        if (doc.string_at(list[k], "name") != "*") gone.push_back(k);
    doc.remove_elements(hints, gone);
    return gone.size();
}

std::string access_section(const control::AccessTicket& ticket, const std::optional<std::string>& pin,
                           const std::optional<std::string>& registrar) {
    auto line = [](std::string& out, std::string_view key, std::string_view value) {
        out += fmt::format("{} = {}\n", key, cli_config_toml_string(value));
    };
    std::string out = "[access]\n";
    line(out, "network", to_hex(ticket.network));
    if (ticket.ipv4) line(out, "ipv4", ticket.ipv4->to_string());
    if (pin) line(out, "pin", *pin);
    if (registrar) line(out, "registrar", *registrar);
    for (const control::TicketRouter& r : ticket.routers) {
        out += "\n[[access.router]]\n";
        line(out, "name", r.name);
        line(out, "id", to_hex(r.id));
        if (r.relay) line(out, "relay", *r.relay);
        if (!r.direct.empty()) {
            out += "direct = [";
            for (std::size_t k = 0; k < r.direct.size(); ++k) {
                if (k > 0) out += ", ";
                out += cli_config_toml_string(r.direct[k].to_string());
            }
            out += "]\n";
        }
    }
    return out;
}

}  // namespace

Result<AttachRewrite> attach_rewrite_config(std::string_view text, const control::AccessTicket& ticket,
                                            std::optional<std::string_view> registrar) {
    QV_TRY(TomlDocument doc, cli_config_parse(text));
    if (auto refusal = member_only_setting(doc)) return fail(std::string(*refusal));

    AttachRewrite result;
    if (doc.find(doc.root(), "chain")) {
        doc.remove(doc.root(), "chain");
        result.removed.emplace_back("chain");
    }
    if (auto route = doc.find(doc.root(), "route")) {
        const std::size_t count =
            doc.kind(*route) == TomlKind::array_of_tables ? doc.elements(*route).size() : std::size_t(1);
        doc.remove(doc.root(), "route");
        result.removed.push_back(fmt::format("{} [[route]]", count));
    }
    if (const std::size_t hints = remove_member_hints(doc); hints > 0)
        result.removed.push_back(fmt::format("{} [[hint]]", hints));

    const std::string network = to_hex(ticket.network);
    const auto old = cli_config_table(doc, "access");
    std::optional<std::string> pin, kept_registrar;
    if (old) {
        pin = doc.string_at(*old, "pin");
        bool named = false;
        for (const control::TicketRouter& r : ticket.routers) named = named || (pin && r.name == *pin);
        if (!named) pin.reset();
        if (doc.string_at(*old, "network") == network) kept_registrar = doc.string_at(*old, "registrar");
    }
    if (registrar) kept_registrar = std::string(*registrar);

    const std::string comments = doc.remove(doc.root(), "access");
    std::string rest = doc.render();
    if (std::string_view kept = trim_unicode_space(comments); !kept.empty()) {
        // From the first comment on, with its own line end, after one blank line.
        kept = std::string_view(comments).substr(static_cast<std::size_t>(kept.data() - comments.data()));
        rest = cli_config_append_table(rest, kept);
    }
    result.text = cli_config_append_table(rest, access_section(ticket, pin, kept_registrar));
    return result;
}

}  // namespace qv::cli
