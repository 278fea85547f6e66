/*
 * Supplies expected results for checking the configuration editor, computed with toml++ trees and
 * not with the editor's own parser. A text becomes a library tree, a tree becomes one comparable
 * text, and view_difference walks a parsed document beside such a tree. Other functions apply to a
 * tree the change that an editor command should make, so a test can edit text on one side and the
 * tree on the other and compare the two. The corpus functions gather input texts from the source
 * folder, whether or not they are valid TOML. Nothing is shared between calls.
 */
#include "cli/support/toml_oracle.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/hex.hpp"

namespace qv::cli::testing {

// Dots are counted over the whole text, those in strings and numbers included: 2000 still reach
// the parser, 2001 give nullopt. A caller therefore cannot tell a text that was withheld from one
// the library refused.
std::optional<toml::table> oracle_parse(std::string_view text) {
    // The library's parser recurses on a key's parts; past some thousands it runs out of stack.
    if (std::count(text.begin(), text.end(), '.') > 2000) return std::nullopt;
    try {
        return toml::parse(text);
    } catch (const toml::parse_error&) {
        return std::nullopt;
    }
}

std::string canonical(const toml::table& table) {
    std::ostringstream out;
    out << toml::toml_formatter(table, toml::format_flags::none);
    return out.str();
}

// Works on a copy and reads the routes from the untouched argument. Each element of "route" must
// be a table, since as_table() is dereferenced unchecked; a route without a string prefix is kept.
toml::table without_default_routes(const toml::table& tree) {
    toml::table want = tree;
    const toml::array* routes = tree.get_as<toml::array>("route");
    if (!routes) return want;
    toml::array kept;
    for (const toml::node& route : *routes) {
        auto prefix = route.as_table()->get_as<std::string>("prefix");
        if (!prefix || (prefix->get() != "0.0.0.0/0" && prefix->get() != "::/0"))
            kept.push_back(*route.as_table());
    }
    if (kept.empty()) {
        want.erase("route");
    } else {
        want.insert_or_assign("route", std::move(kept));
    }
    return want;
}

// Walks both trees with a stack of its own, so depth costs no call stack. Each entry pairs a
// library node with an index into the document's nodes_, where 0 is the root. Numbers and dates
// are compared by kind only: a differing integer value is not reported here.
std::string view_difference(const TomlDocument& doc, const toml::table& tree) {
    struct Pair {
        const toml::node* theirs;
        std::uint32_t ours;
        std::string path;
    };
    std::vector<Pair> stack{{&tree, 0, "(root)"}};
    while (!stack.empty()) {
        Pair p = stack.back();
        stack.pop_back();
        const auto& mine = doc.nodes_[p.ours];
        if (mine.removed) return p.path + ": removed in ours";
        if (const toml::table* t = p.theirs->as_table()) {
            if (mine.kind != TomlDocument::NodeKind::table) return p.path + ": not a table in ours";
            // With equal counts, finding each of the library's keys in ours is enough to rule out
            // extra keys on our side.
            if (t->size() != mine.children.size()) return p.path + ": another number of keys";
            for (auto&& [key, value] : *t) {
                auto c = doc.find(TomlNode{p.ours}, key.str());
                if (!c) return p.path + "." + std::string(key.str()) + ": missing in ours";
                stack.push_back({&value, c->id, p.path + "." + std::string(key.str())});
            }
        } else if (const toml::array* a = p.theirs->as_array()) {
            if (mine.kind != TomlDocument::NodeKind::array) return p.path + ": not an array in ours";
            if (a->size() != mine.children.size()) return p.path + ": another length";
            for (std::size_t k = 0; k < a->size(); ++k)
                stack.push_back({&(*a)[k], mine.children[k].second, p.path + "[" + std::to_string(k) + "]"});
        } else if (const auto* s = p.theirs->as_string()) {
            if (mine.kind != TomlDocument::NodeKind::string || mine.text != s->get())
                return p.path + ": another string in ours";
        } else if (mine.kind != TomlDocument::NodeKind::other) {
            return p.path + ": not a plain value in ours";
        } else if (const auto* b = p.theirs->as_boolean()) {
            if (doc.bool_of(TomlNode{p.ours}) != b->get()) return p.path + ": another boolean in ours";
        } else if (doc.bool_of(TomlNode{p.ours})) {
            return p.path + ": a boolean in ours";
        }
    }
    return {};
}

toml::table ticket_access(const control::AccessTicket& t, std::optional<std::string> pin,
                          std::optional<std::string> registrar) {
    // The optional keys appear only when there is a value, while "router" is written even for a
    // ticket without routers, as an empty array.
    toml::table access;
    access.insert("network", to_hex(t.network));
    if (t.ipv4) access.insert("ipv4", t.ipv4->to_string());
    if (pin) access.insert("pin", *pin);
    if (registrar) access.insert("registrar", *registrar);
    toml::array routers;
    for (const auto& r : t.routers) {
        toml::table router;
        router.insert("name", r.name);
        router.insert("id", to_hex(r.id));
        if (r.relay) router.insert("relay", *r.relay);
        if (!r.direct.empty()) {
            toml::array direct;
            for (const auto& a : r.direct) direct.push_back(a.to_string());
            router.insert("direct", std::move(direct));
        }
        routers.push_back(std::move(router));
    }
    access.insert("router", std::move(routers));
    return access;
}

// The checks run in a fixed order and the first hit wins: a tree with both access.serve and a
// resolver gives "router". The tree comes in by value, and the pointers taken into it must be read
// before its "access" is replaced at the end.
std::variant<std::string, toml::table> attached_tree(toml::table tree, const control::AccessTicket& ticket,
                                                     std::optional<std::string> option) {
    auto table = [&](std::string_view key) { return tree.get_as<toml::table>(key); };
    const toml::table* access = table("access");
    const toml::table* forwarding = table("forwarding");
    const toml::table* interface = table("interface");
    auto flag = [](const toml::table* t, std::string_view key) { return t ? t->get_as<bool>(key) : nullptr; };
    if (access && access->contains("serve")) return std::string("router");
    if (forwarding && (forwarding->contains("upstream") ||
                       (flag(forwarding, "enabled") && flag(forwarding, "enabled")->get())))
        return std::string("forwarder");
    if (tree.contains("resolver")) return std::string("resolver");
    // Only an explicit enabled = false counts as proxy mode; a missing key does not.
    if ((flag(interface, "enabled") && !flag(interface, "enabled")->get()) || tree.contains("socks"))
        return std::string("proxy");
    if (interface && interface->contains("vrf")) return std::string("vrf");

    std::optional<std::string> pin, registrar = std::move(option);
    // An old pin survives only if the ticket still has a router of that name. An old registrar
    // survives only if no option was given and the old network is the ticket's, because it belongs
    // to that network.
    if (access) {
        if (auto p = access->get_as<std::string>("pin"))
            for (const auto& r : ticket.routers)
                if (r.name == p->get()) pin = r.name;
        auto net = access->get_as<std::string>("network");
        auto reg = access->get_as<std::string>("registrar");
        if (!registrar && net && reg && net->get() == to_hex(ticket.network)) registrar = reg->get();
    }
    tree.erase("chain");
    tree.erase("route");
    // Of the hints, only those named "*" stay, and the key goes when none is left.
    if (toml::array* hints = tree.get_as<toml::array>("hint"); hints && hints->is_array_of_tables()) {
        hints->prune(false);
        toml::array kept;
        for (toml::node& h : *hints)
            if (auto name = h.as_table()->get_as<std::string>("name"); name && name->get() == "*")
                kept.push_back(*h.as_table());
        if (kept.empty()) tree.erase("hint");
        else tree.insert_or_assign("hint", std::move(kept));
    }
    tree.insert_or_assign("access", ticket_access(ticket, pin, registrar));
    return tree;
}

// Matches on how the message starts and returns the same words as attached_tree, so the two
// results compare directly.
std::string refusal_kind(std::string_view message) {
    const std::pair<std::string_view, std::string_view> kinds[] = {
        {"this node is a router", "router"}, {"this node carries traffic", "forwarder"},
        {"this node answers", "resolver"},   {"this node runs in proxy mode", "proxy"},
        {"this node's TUN gate", "vrf"},
    };
    for (const auto& [start, kind] : kinds)
        if (message.starts_with(start)) return std::string(kind);
    return "(no refusal)";
}

namespace {

std::string file_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The raw string literals of a C++ source: R"delim( … )delim".
void raw_strings(const std::string& source, std::vector<std::string>& out) {
    std::size_t at = 0;
    while ((at = source.find("R\"", at)) != std::string::npos) {
        // An R that ends a longer identifier or prefix does not open a literal for this scan, so
        // u8R"(x)" is passed over.
        if (at > 0 && (std::isalnum(static_cast<unsigned char>(source[at - 1])) || source[at - 1] == '_')) {
            at += 2;
            continue;
        }
        // For R"x(ab)x" the delimiter is "x", the closing mark is )x" and the text pushed is ab.
        // C++ allows at most 16 delimiter characters, so a longer gap ends the scan of this
        // source.
        std::size_t open = source.find('(', at + 2);
        if (open == std::string::npos || open - at - 2 > 16) break;
        const std::string close = ")" + source.substr(at + 2, open - at - 2) + "\"";
        std::size_t end = source.find(close, open + 1);
        if (end == std::string::npos) break;
        out.push_back(source.substr(open + 1, end - open - 1));
        at = end + close.size();
    }
}

// The default configuration: the adjacent literals after its name in the daemon's loader.
std::string default_configuration(const std::string& source) {
    // If the name is not found, both searches give npos, the loop does not run and the result is
    // empty.
    std::size_t at = source.find("kDefaultConfigText =");
    std::size_t stop = source.find(';', at);
    std::string text;
    for (std::size_t k = source.find('"', at); k != std::string::npos && k < stop; k = source.find('"', k)) {
        for (++k; k < source.size() && source[k] != '"'; ++k) {
            if (source[k] == '\\') {
                const char e = source[++k];
                // Turns \n and \t into their characters and lets any other escaped character stand
                // for itself, which covers \" and \\.
                text += e == 'n' ? '\n' : e == 't' ? '\t' : e;
            } else {
                text += source[k];
            }
        }
        ++k;
    }
    return text;
}

}  // namespace

std::vector<std::string> configuration_corpus() {
    namespace fs = std::filesystem;
    const fs::path root = QV_SOURCE_DIR;
    std::vector<std::string> out;
    // The iterators throw when a folder is missing, so a wrong source path cannot pass as a small
    // corpus.
    for (const char* folder : {"fuzz/corpus/config", "fuzz/corpus/toml_edit"})
        for (const auto& e : fs::directory_iterator(root / folder))
            if (e.is_regular_file()) out.push_back(file_text(e.path()));
    for (const auto& e : fs::recursive_directory_iterator(root / "tests")) {
        const auto ext = e.path().extension();
        if (ext == ".toml") out.push_back(file_text(e.path()));
        if (ext == ".cpp" || ext == ".hpp") raw_strings(file_text(e.path()), out);
    }
    out.push_back(default_configuration(file_text(root / "src/daemon/config/load.cpp")));
    return out;
}

}  // namespace qv::cli::testing
