/*
 * Carries out the owner's network commands on top of the owner store. The changing commands, apart
 * from create, share one path: open_for_change opens the store, takes the daemon's status and
 * syncs, one store call signs a block, signed_head picks that block up for the result, and
 * owner_publish_block offers the chain to the daemon. Input that can be judged without the store
 * is mostly parsed before it is opened. Whether publishing worked is only recorded in the result,
 * since the block is already saved by then.
 */
#include "cli/owner/commands.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/hex.hpp"
#include "base/socket_addr.hpp"
#include "base/text.hpp"
#include "cli/owner/listing.hpp"
#include "cli/owner/store.hpp"
#include "cli/owner/sync.hpp"
#include "cli/owner/text.hpp"
#include "control/addressing.hpp"
#include "control/network_id.hpp"
#include "control/prefix_set.hpp"
#include "control/rules.hpp"
#include "control/ticket.hpp"

namespace qv::cli {
namespace {

namespace fs = std::filesystem;

// A set file holds at most 100000 prefixes; this leaves room for long comments.
constexpr std::size_t set_file_limit = std::size_t(64) << 20;

Error store_error(const OwnerStoreError& e) { return e.to_error(); }

// Turns a store result into the Result that QV_TRY works with, converting the error on the way.
// The void case is separate because there is no value to move out.
template <class T>
Result<T> lift(OwnerResult<T> r) {
    if (!r) return std::unexpected(store_error(r.error()));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*r);
}

// An opened network with the daemon's status, fetched once.
struct Opened {
    OwnerStore store;
    // Empty both without a daemon and when the daemon gave no status. It is not fetched again, so
    // after a change it still describes the daemon as it was before.
    std::optional<DaemonStatus> status;
};

// Opens without syncing. Listing then syncs by itself and tolerates a failure, and publishing
// hands over the copy as it stands.
Result<Opened> open_network(const OwnerContext& ctx, const std::string& network) {
    QV_TRY(OwnerStore store, lift(owner_store_open(ctx.networks_dir, network)));
    std::optional<DaemonStatus> status;
    if (ctx.daemon) status = ctx.daemon->status();
    return Opened{std::move(store), std::move(status)};
}

// Open, status, sync: what every changing command does before it signs.
Result<Opened> open_for_change(const OwnerContext& ctx, const std::string& network) {
    QV_TRY(Opened o, open_network(ctx, network));
    // Has to precede the signing, so that the new block follows the head the sync leaves. An error
    // here ends the command with nothing signed.
    QV_TRY_VOID(lift(owner_sync_with_daemon(o.store, ctx.daemon, o.status, ctx.force, *ctx.out)));
    return o;
}

// Meant for the moment right after a store call that signed one block, when the last block of the
// chain is that one. The chain must not be empty, which the genesis ensures. published starts
// false until the caller has tried the daemon.
OwnerSigned signed_head(const OwnerStore& store) {
    return OwnerSigned{store.height(), {store.chain().blocks().back()}, false};
}

// Looks for the exact prefixes of length 0, and either family is enough. Two /1 routes that
// together cover all of IPv4 do not count.
bool holds_default_route(const control::Node& n) {
    const IpPrefix v4 = *IpPrefix::parse("0.0.0.0/0");
    const IpPrefix v6 = *IpPrefix::parse("::/0");
    return std::find(n.routes.begin(), n.routes.end(), v4) != n.routes.end() ||
           std::find(n.routes.begin(), n.routes.end(), v6) != n.routes.end();
}

// The ticket's routers from the names given, or every member holding a default route.
Result<std::vector<control::TicketRouter>> ticket_routers(const control::Definition& d,
                                                          const std::vector<std::string>& names) {
    std::vector<std::string> chosen = names;
    // Without names the routers come in the order of the definition's nodes; with names, in the
    // order given. An empty choice is refused, since a ticket without routers leaves the device
    // nothing to attach to.
    if (chosen.empty()) {
        for (const auto& n : d.nodes)
            if (holds_default_route(n)) chosen.push_back(n.name);
        if (chosen.empty())
            return fail(
                "no member holds a default route, to be a router for the ticket: name them with              --router");
    }
    std::vector<control::TicketRouter> out;
    for (const auto& name : chosen) {
        const control::Node* n = control::definition_node_by_name(d, name);
        if (!n) return fail("--router {}: no such member", escape_controls(name));
        // Checks against the routers taken so far, so the second mention of a name is the one that
        // fails.
        if (std::any_of(out.begin(), out.end(), [&](const auto& r) { return r.name == name; }))
            return fail("--router {}: named twice", escape_controls(name));
        // Starts with no relay and no direct addresses; apply_hints fills these in.
        out.push_back(control::TicketRouter{n->name, n->id, std::nullopt, {}});
    }
    return out;
}

// Adds the hints to the routers in place. An error can leave earlier hints applied, which does no
// harm as the caller then drops the list along with the command.
qv::Status apply_hints(std::vector<control::TicketRouter>& routers, const std::vector<std::string>& hints) {
    for (const auto& hint : hints) {
        const std::string shown = escape_controls(hint);
        // Splits at the first '=', so the value may hold more of them: "a=b=c" names router a with
        // the value "b=c".
        const std::size_t eq = hint.find('=');
        if (eq == std::string::npos) return fail("--hint {}: <member>=<relay URL or address:port>", shown);
        const std::string_view name = std::string_view(hint).substr(0, eq);
        const std::string_view value = std::string_view(hint).substr(eq + 1);
        auto router =
            std::find_if(routers.begin(), routers.end(), [&](const auto& r) { return r.name == name; });
        if (router == routers.end())
            return fail("--hint {}: {} is not one of the ticket's routers", shown, escape_controls(name));
        // Direct addresses add up over several hints for one router, while a router has a single
        // relay, so a later relay hint replaces the earlier one.
        if (auto addr = SocketAddr::parse(value)) {
            router->direct.push_back(*addr);
        } else if (value.starts_with("http://") || value.starts_with("https://")) {
            router->relay = std::string(value);
        } else {
            return fail("--hint {}: neither a relay's URL nor an address with its port", shown);
        }
    }
    return {};
}

// The check a device's reader runs on the ticket: its text is read back as the device reads it,
// so a ticket that would be refused there is refused here, before anything is signed.
qv::Status access_ticket_check(const control::AccessTicket& ticket) {
    auto back = control::access_ticket_parse(control::access_ticket_to_text(ticket));
    if (!back) return fail(back.error().reason);
    return {};
}

}  // namespace

IpAddr customer_overlay_v6_address(const control::NetworkId& network, const control::NodeId& id) {
    std::array<std::uint8_t, 16> b = control::overlay_member_v6_address(network, id).v6_bytes();
    // Bytes 6 and 7 hold the subnet as a big-endian number, here 0x0001. The other 14 bytes stay
    // as in the member form, so the address still follows from the network and node ids alone and
    // needs no storing.
    b[6] = 0;
    b[7] = 1;
    return IpAddr::v6(b);
}

// Has no chain to sync with and does not offer the new one to the daemon, so published is false
// and the height is 0, that of the genesis.
Result<OwnerSigned> network_create(const OwnerContext& ctx, const std::string& name,
                                   std::optional<IpPrefix> pool) {
    QV_TRY(OwnerStore store, lift(owner_store_create(ctx.networks_dir, name, pool)));
    ctx.out->note(fmt::format(
        "created network {} in {}\n{} is the network's identity: whoever holds it decides who belongs\n",
        name, path_text(store.dir()), "owner.key"));
    // Results go out through item and the explanations around them through note, here and in the
    // other commands.
    ctx.out->item(control::network_id_to_text(store.network()) + "\n");
    return OwnerSigned{0, store.chain().blocks(), false};
}

Result<OwnerSigned> network_add(const OwnerContext& ctx, const std::string& network, const std::string& name,
                                const std::optional<std::string>& id, const std::optional<Ipv4Choice>& ipv4,
                                std::vector<std::string> tags) {
    QV_TRY(Opened o, open_for_change(ctx, network));
    // Needs the status, so it can only come after opening, but it still comes before anything is
    // signed. It also makes the use of o.status on the next line valid, as that is read only when
    // no id was given.
    if (!o.status && !id) return fail("give the node's ID (the local daemon is not reachable)");
    const std::string id_text = id ? *id : o.status->endpoint_id;
    QV_TRY(control::NodeId node, parse_node_id_arg(id_text));
    QV_TRY(Added added, lift(owner_store_add_member(o.store, name, node, ipv4, std::move(tags))));
    ctx.out->note(fmt::format("{} added ({}) at height {}\n", name,
                              added.ipv4 ? added.ipv4->to_string() : std::string("IPv6 only"), added.height));
    OwnerSigned result = signed_head(o.store);
    // Compares the parsed id written back as hexadecimal, not the text as typed, with the daemon's
    // lower-case id.
    const bool this_node = o.status && o.status->endpoint_id == to_hex(node);
    result.published = owner_publish_block(o.store, ctx.daemon, o.status, this_node, *ctx.out);
    if (this_node) {
        // Applies when there are other members and the daemon was in no network when the command
        // began. Those members cannot know this node until the new block reaches one of them.
        if (o.store.definition().nodes.size() > 1 && !o.status->network)
            ctx.out->note(fmt::format(
                "the members admit {} once one of them has height {}: run `quorvanet network publish {}` on a "
                "member, or give it the chain file\n",
                name, added.height, network));
        return result;
    }
    std::optional<control::NodeId> contact;
    // The local daemon can serve as contact only if it is in this network and took the new block.
    // Otherwise the joining node would ask a member that does not know it yet.
    if (o.status && result.published && daemon_in_network(o.store, o.status))
        if (auto c = parse_node_id_arg(o.status->endpoint_id)) contact = *c;
    if (contact) {
        ctx.out->note(fmt::format("on {}: sudo quorvanet join <ticket>\n", name));
        ctx.out->item(control::join_ticket_to_text(control::JoinTicket{o.store.network(), *contact}) + "\n");
    } else {
        ctx.out->note(fmt::format(
            "no ticket: the local daemon is not in this network or does not hold this block. Give {} the chain "
            "file instead, or publish it on a member\n",
            name));
    }
    return result;
}

Result<OwnerSigned> network_remove(const OwnerContext& ctx, const std::string& network,
                                   const std::string& node) {
    QV_TRY(Opened o, open_for_change(ctx, network));
    QV_TRY(std::uint64_t height, lift(owner_store_remove_member(o.store, node)));
    ctx.out->note(fmt::format("{} removed at height {}\n", node, height));
    OwnerSigned result = signed_head(o.store);
    result.published = owner_publish_block(o.store, ctx.daemon, o.status, false, *ctx.out);
    return result;
}

Result<OwnerSigned> network_routes(const OwnerContext& ctx, const std::string& network,
                                   const std::string& node, const std::vector<IpPrefix>& routes, bool exit,
                                   const std::vector<std::string>& sets,
                                   const std::vector<control::Destination>& leaves_out) {
    // Put together before the store is opened; the order here is the order handed to the store.
    std::vector<control::Destination> lets_out;
    for (const auto& r : routes) lets_out.push_back(control::Destination::prefix(r));
    if (exit) {
        lets_out.push_back(control::Destination::prefix(*IpPrefix::parse("0.0.0.0/0")));
        lets_out.push_back(control::Destination::prefix(*IpPrefix::parse("::/0")));
    }
    for (const auto& s : sets) lets_out.push_back(control::Destination::set(s));

    QV_TRY(Opened o, open_for_change(ctx, network));
    QV_TRY(std::uint64_t height,
           lift(owner_store_set_routes(o.store, node, std::move(lets_out), leaves_out)));
    // Looked up again after the change, so the note shows the routes as signed and not as asked
    // for. No text means that the member holds none.
    const control::Node* member = control::definition_node_by_name(o.store.definition(), node);
    const std::string text = member ? member_routes_text(*member) : std::string();
    if (!text.empty()) ctx.out->note(fmt::format("{} may carry {} from height {}\n", node, text, height));
    else ctx.out->note(fmt::format("{} holds no routes from height {}\n", node, height));
    OwnerSigned result = signed_head(o.store);
    result.published = owner_publish_block(o.store, ctx.daemon, o.status, false, *ctx.out);
    return result;
}

Result<OwnerSigned> network_set(const OwnerContext& ctx, const std::string& network, const std::string& name,
                                const std::optional<fs::path>& file) {
    // The file is read and parsed before the network is opened, so a bad file fails with no sync
    // and no block.
    std::optional<control::PrefixSet> set;
    if (file) {
        QV_TRY(std::string text, read_text_file(*file, set_file_limit));
        auto parsed = control::prefix_set_parse(text);
        if (!parsed)
            return std::unexpected(
                Error(parsed.error().to_string()).context(fmt::format("the set in {}", path_text(*file))));
        set = std::move(*parsed);
    }
    QV_TRY(Opened o, open_for_change(ctx, network));
    // Only the hash is handed to the store, not the prefixes. An empty hash asks for the set's
    // removal.
    std::optional<control::SetHash> hash;
    if (set) hash = set->hash;
    QV_TRY(std::uint64_t height, lift(owner_store_set_prefix_set(o.store, name, hash)));
    if (set)
        ctx.out->note(fmt::format("set {} is {} ({} prefixes) from height {}\n", name,
                                  control::hash_to_hex(set->hash), set->prefixes.size(), height));
    else ctx.out->note(fmt::format("set {} is gone from height {}\n", name, height));
    OwnerSigned result = signed_head(o.store);
    result.published = owner_publish_block(o.store, ctx.daemon, o.status, false, *ctx.out);
    return result;
}

qv::Status network_list(const OwnerContext& ctx, const std::string& network, bool customers) {
    QV_TRY(Opened o, open_network(ctx, network));
    // Listing signs nothing, so a failed sync is only noted and the owner's own copy is shown.
    // Force is false here whatever the context says.
    if (auto synced = owner_sync_with_daemon(o.store, ctx.daemon, o.status, false, *ctx.out); !synced)
        ctx.out->note(synced.error().to_string() + "\n");
    const control::Definition& d = o.store.definition();
    // The highest format of any block, not that of the last one: formats 1, 2, 1 give 2.
    std::uint16_t newest = 1;
    for (const auto& b : o.store.chain().blocks()) newest = std::max(newest, b.block.format);
    ctx.out->item(fmt::format("network {} ({}), height {}, IPv4 pool {}, newest block format {}\n", network,
                              control::network_id_to_text(d.network), d.height,
                              d.pool ? d.pool->to_string() : std::string("none"), newest));
    std::vector<std::vector<std::string>> rows{{"NAME", "IPV4", "NODE ID", "TAGS", "ROUTES"}};
    for (const auto& n : d.nodes) {
        std::string tags;
        // Joins with commas and no spaces, so the tags stay one column.
        for (const auto& t : n.tags) tags += (tags.empty() ? "" : ",") + t;
        rows.push_back({escape_controls(n.name), n.ipv4 ? n.ipv4->to_string() : std::string(), to_hex(n.id),
                        escape_controls(tags), member_routes_text(n)});
    }
    for (auto& line : table_lines(rows)) ctx.out->item(std::move(line));
    for (const auto& [name, hash] : d.sets)
        ctx.out->item(fmt::format("set {} {}\n", name, control::hash_to_hex(hash)));
    ctx.out->item(fmt::format("customers {}, customer pool {}\n", d.customers.size(),
                              d.customer_pool ? d.customer_pool->to_string() : std::string("none")));
    if (customers && d.customers.size() > 0) {
        std::vector<std::pair<control::NodeId, std::optional<IpAddr>>> all(d.customers.by_id.begin(),
                                                                           d.customers.by_id.end());
        // Customers with an IPv4 address come first, by address, then the rest by node id.
        // Comparing has_value first means that two customers reaching the next line either both
        // have an address or both lack one, which keeps the order consistent and the dereference
        // of b valid.
        std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
            if (a.second.has_value() != b.second.has_value()) return a.second.has_value();
            if (a.second && *a.second != *b.second) return *a.second < *b.second;
            return a.first < b.first;
        });
        std::vector<std::vector<std::string>> table{{"NODE ID", "IPV4", "IPV6"}};
        for (const auto& [id, ipv4] : all)
            table.push_back({to_hex(id), ipv4 ? ipv4->to_string() : std::string(),
                             customer_overlay_v6_address(d.network, id).to_string()});
        for (auto& line : table_lines(table)) ctx.out->item(std::move(line));
    }
    return {};
}

Result<OwnerSigned> network_customer_add(const OwnerContext& ctx, const std::string& network,
                                         const std::string& id, const std::optional<Ipv4Choice>& ipv4,
                                         const std::vector<std::string>& routers,
                                         const std::vector<std::string>& hints) {
    QV_TRY(control::NodeId customer, parse_node_id_arg(id));
    QV_TRY(Opened o, open_for_change(ctx, network));
    // Every use of this definition comes before the add below, so the routers, the address and the
    // pool in the ticket all belong to the same state.
    const control::Definition& before = o.store.definition();
    QV_TRY(std::vector<control::TicketRouter> ticket_routers_list, ticket_routers(before, routers));
    QV_TRY_VOID(apply_hints(ticket_routers_list, hints));
    // Runs after the hints, so it judges the routers as the ticket will carry them. A value is the
    // reason for refusal.
    if (auto refused = control::router_list_check(ticket_routers_list)) return fail(std::move(*refused));

    // The ticket is whole before the block is signed: a ticket the device would refuse leaves
    // the network unchanged instead of holding a customer nobody can attach as.
    QV_TRY(std::optional<IpAddr> address, lift(owner_customer_address(before, ipv4)));
    control::AccessTicket ticket{before.network, std::nullopt, std::move(ticket_routers_list)};
    // The address goes with the pool's length, not 32: from a /16 pool it is paired with 16.
    // Without an address or a pool the ticket has no IPv4 part.
    if (address && before.customer_pool) ticket.ipv4 = IpPrefix(*address, before.customer_pool->len());
    QV_TRY_VOID(access_ticket_check(ticket));

    // Passes on the address already worked out, not the caller's choice, so the block asks for the
    // same address as the ticket names. If the store were left to choose again, the two could
    // part.
    std::optional<Ipv4Choice> chosen;
    if (address) chosen = Ipv4Choice::of(*address);
    QV_TRY(Added added, lift(owner_store_add_customer(o.store, customer, chosen)));
    ctx.out->note(fmt::format("customer {} added at height {}\n", short_id(customer), added.height));
    if (added.ipv4) ctx.out->item(added.ipv4->to_string() + "\n");
    ctx.out->item(customer_overlay_v6_address(o.store.network(), customer).to_string() + "\n");
    OwnerSigned result = signed_head(o.store);
    result.published = owner_publish_block(o.store, ctx.daemon, o.status, false, *ctx.out);
    ctx.out->note("on the device: sudo quorvanet attach <ticket>\n");
    // Printed whether or not publishing worked, because the customer is already in the saved
    // chain.
    ctx.out->item(control::access_ticket_to_text(ticket) + "\n");
    return result;
}

Result<OwnerSigned> network_customer_remove(const OwnerContext& ctx, const std::string& network,
                                            const std::string& id) {
    QV_TRY(control::NodeId customer, parse_node_id_arg(id));
    QV_TRY(Opened o, open_for_change(ctx, network));
    QV_TRY(std::uint64_t height, lift(owner_store_remove_customer(o.store, customer)));
    ctx.out->note(fmt::format("customer {} removed at height {}\n", short_id(customer), height));
    OwnerSigned result = signed_head(o.store);
    result.published = owner_publish_block(o.store, ctx.daemon, o.status, false, *ctx.out);
    return result;
}

Result<OwnerSigned> network_customer_pool(const OwnerContext& ctx, const std::string& network,
                                          std::optional<IpPrefix> pool) {
    QV_TRY(Opened o, open_for_change(ctx, network));
    QV_TRY(std::uint64_t height, lift(owner_store_set_customer_pool(o.store, pool)));
    // Read back from the store after the change, so the note tells what was signed; none means the
    // customers have no pool now.
    const auto& now = o.store.definition().customer_pool;
    if (now)
        ctx.out->note(
            fmt::format("customers' IPv4 addresses come from {} from height {}; the routers' own is {}\n",
                        now->to_string(), height, control::ipv4_routers_address(*now).to_string()));
    else ctx.out->note(fmt::format("no customer pool from height {}\n", height));
    OwnerSigned result = signed_head(o.store);
    result.published = owner_publish_block(o.store, ctx.daemon, o.status, false, *ctx.out);
    return result;
}

// Signs nothing and does not sync first. Publishing is the whole purpose here, so its failure is
// the command's error, unlike in the changing commands.
qv::Status network_publish(const OwnerContext& ctx, const std::string& network) {
    QV_TRY(Opened o, open_network(ctx, network));
    if (!owner_publish_block(o.store, ctx.daemon, o.status, false, *ctx.out)) return fail("not published");
    return {};
}

qv::Status network_ticket(const OwnerContext& ctx, const std::string& network,
                          const std::optional<std::string>& contact) {
    // Opens the store alone, without open_network, so that the daemon is not asked when a contact
    // is named.
    QV_TRY(OwnerStore store, lift(owner_store_open(ctx.networks_dir, network)));
    // Both branches below either set this or return, so the blank id never gets into a ticket.
    control::NodeId who{};
    if (contact) {
        QV_TRY(const control::Node* member, lift(owner_member_by_name(store.definition(), *contact)));
        who = member->id;
    } else {
        std::optional<DaemonStatus> status;
        if (ctx.daemon) status = ctx.daemon->status();
        if (!status)
            return fail(
                "the local daemon is not reachable (or --offline): name the member to ask with --contact");
        // A daemon outside the network could not let the new node in, so no ticket is made that
        // names it.
        if (!daemon_in_network(store, status))
            return fail("the local daemon is not in this network, so it cannot be the contact");
        auto id = parse_node_id_arg(status->endpoint_id);
        if (!id) return std::unexpected(std::move(id).error().context("the local daemon's node ID"));
        who = *id;
    }
    ctx.out->item(control::join_ticket_to_text(control::JoinTicket{store.network(), who}) + "\n");
    return {};
}

// Uses the same size limit and parser as network_set, so a file gives the same hash here as the
// one network_set would sign. It needs no network or daemon.
Result<std::string> set_hash_of_file(const fs::path& file) {
    QV_TRY(std::string text, read_text_file(file, set_file_limit));
    auto parsed = control::prefix_set_parse(text);
    if (!parsed)
        return std::unexpected(
            Error(parsed.error().to_string()).context(fmt::format("the set in {}", path_text(file))));
    return control::hash_to_hex(parsed->hash);
}

}  // namespace qv::cli
