// Each edit: parse the text afresh (a failure is "the configuration" over the editor's
// position and reason), check that the tables it needs are written as it needs them, change the
// document, render. Appending works on the text alone, as appended tables always end the file.

#include "cli/config_edit.hpp"

#include <vector>

#include "base/text.hpp"
#include "cli/config_files.hpp"

namespace qv::cli {

Error cli_config_error(const TomlParseError& error) { return cli_config_error(Error(error.message())); }

Result<TomlDocument> cli_config_parse(std::string_view text) {
    auto doc = toml_parse(text);
    if (!doc) return std::unexpected(cli_config_error(doc.error()));
    return std::move(*doc);
}

std::string cli_config_toml_string(std::string_view text) { return toml_basic_string(text); }

std::string cli_config_append_table(std::string_view text, std::string_view table) {
    std::string_view kept = trim_unicode_space(text);
    if (kept.empty()) return std::string(table);
    // Leading white space stays: only the end is trimmed.
    const std::size_t end = static_cast<std::size_t>(kept.data() - text.data()) + kept.size();
    std::string out(text.substr(0, end));
    out += "\n\n";
    out += table;
    return out;
}

Result<std::string> cli_config_set_access_pin(std::string_view text, std::optional<std::string_view> name) {
    QV_TRY(TomlDocument doc, cli_config_parse(text));
    auto access = doc.find(doc.root(), "access");
    if (!access || doc.kind(*access) != TomlKind::section || doc.keys(*access).empty())
        return fail("[access] in the configuration");
    if (name) {
        QV_TRY_VOID(doc.set_string(*access, "pin", *name));
    } else {
        doc.remove(*access, "pin");
    }
    return doc.render();
}

Result<std::string> cli_config_put_router_first(std::string_view text, std::string_view name) {
    QV_TRY(TomlDocument doc, cli_config_parse(text));
    auto access = doc.find(doc.root(), "access");
    auto routers = access ? doc.find(*access, "router") : std::nullopt;
    if (!routers || doc.kind(*routers) != TomlKind::array_of_tables)
        return fail("[[access.router]] in the configuration");
    const auto list = doc.elements(*routers);
    for (std::size_t k = 0; k < list.size(); ++k)
        if (doc.string_at(list[k], "name") == name) {
            doc.move_element_first(*routers, k);
            return doc.render();
        }
    return fail("no router {} in [[access.router]]", name);
}

bool cli_config_keep_non_default_route(const TomlDocument& doc, TomlNode element, std::string& collected) {
    auto prefix = doc.string_at(element, "prefix");
    if (prefix != "0.0.0.0/0" && prefix != "::/0") return true;
    // The comments stay; blank lines alone would pile up above the routes left, two more with
    // every `exit` that replaces the pair it appended last time.
    const std::string leading = doc.leading(element);
    if (!trim_unicode_space(leading).empty()) collected += leading;
    return false;
}

void cli_config_prepend_trailing(TomlDocument& doc, std::string_view text) {
    doc.set_trailing(std::string(text) + doc.trailing());
}

Status cli_config_drop_default_routes(TomlDocument& doc) {
    const TomlKind kind = doc.kind_of(doc.root(), "route");
    if (kind == TomlKind::missing) return {};
    if (kind != TomlKind::array_of_tables)
        return fail("`route` in the configuration is not a list of tables");
    auto routes = *doc.find(doc.root(), "route");
    std::string collected;
    std::vector<std::size_t> dropped;
    const auto list = doc.elements(routes);
    for (std::size_t k = 0; k < list.size(); ++k)
        if (!cli_config_keep_non_default_route(doc, list[k], collected)) dropped.push_back(k);
    if (dropped.size() == list.size()) {
        doc.remove(doc.root(), "route");
        cli_config_prepend_trailing(doc, collected);
        return {};
    }
    doc.remove_elements(routes, dropped);
    TomlNode first = doc.elements(routes).front();
    doc.set_leading(first, collected + doc.leading(first));
    return {};
}

std::optional<TomlNode> cli_config_table(const TomlDocument& doc, std::string_view key) {
    switch (doc.kind_of(doc.root(), key)) {
    case TomlKind::section:
    case TomlKind::implicit_table:
    case TomlKind::dotted_table:
    case TomlKind::inline_table: return doc.find(doc.root(), key);
    default: return std::nullopt;
    }
}

}  // namespace qv::cli
