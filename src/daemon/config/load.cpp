#include "daemon/config/load.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <toml++/toml.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/toml_depth.hpp"
#include "control/chain_text.hpp"
#include "daemon/config/check.hpp"
#include "daemon/config/read.hpp"
#include "daemon/state/chain_file.hpp"

namespace qv::daemon::config {

const std::string_view kDefaultConfigText =
    "# quorvanetd configuration (docs/adr/0013). It says how this node runs, never who\n"
    "# belongs: that is the network's chain, signed by the network's owner. See example.toml\n"
    "# for every setting. The daemon writes this file at its first start if there is none.\n"
    "#\n"
    "# Start the daemon with this file. The node then gets a chain that lists it in\n"
    "# one of three ways:\n"
    "# - the owner, with their files at hand, runs on this node\n"
    "#     quorvanet network add <network> <name>\n"
    "# - this node shows its ID with `quorvanet status` to the owner, who adds it on a\n"
    "#   member and sends back a ticket for\n"
    "#     sudo quorvanet join <ticket>\n"
    "# - the owner copies the chain file here, and `chain` below names it.\n"
    "# The daemon keeps the longest chain it has seen in its state directory, and rejoins\n"
    "# with it after a restart.\n"
    "#\n"
    "# To send everything through one of the network's exits (ADR 0017, ADR 0021), run\n"
    "#     sudo quorvanet exit <the exit's name>\n"
    "# which adds the default routes here (`sudo quorvanet exit off` takes them out again),\n"
    "# and restart the daemon.\n"
    "\n"
    "# chain = \"/etc/quorvanet/home.chain\"\n";

namespace {

constexpr std::string_view kTarget = "quorvanetd::config";

std::string_view line_of(std::string_view text, std::uint32_t line) {
    std::size_t start = 0;
    for (std::uint32_t l = 1; l < line; ++l) {
        start = text.find('\n', start);
        if (start == std::string_view::npos) return {};
        ++start;
    }
    std::size_t end = text.find('\n', start);
    std::string_view s =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

// How many columns a character of the excerpt takes once escaped (a tab stays a tab).
std::size_t shown_width(char32_t c) {
    std::string shown = escape_char(c, Tabs::keep);
    return utf8_count(shown);
}

// The excerpt of a source line under a message: at most kExcerptChars characters around the
// column (a hostile file may hold one line of many megabytes), control characters escaped, and
// the carets' indent made of the same tabs and widths as the text above them.
struct Excerpt {
    std::string line, indent, carets;
};
Excerpt excerpt_of(std::string_view line_text, std::uint32_t column, std::size_t width) {
    constexpr std::size_t kExcerptChars = 120;
    std::u32string line = utf8_decode(utf8_lossy(line_text)).value_or(std::u32string());
    std::size_t at = column > 0 ? std::min<std::size_t>(column - 1, line.size()) : 0;
    std::size_t first = 0, last = line.size();
    if (line.size() > kExcerptChars) {
        first = at > kExcerptChars / 2 ? at - kExcerptChars / 2 : 0;
        last = std::min(line.size(), first + kExcerptChars);
    }
    Excerpt e;
    if (first > 0) {
        e.line = "\u2026";
        e.indent = " ";
    }
    for (std::size_t i = first; i < last; ++i) {
        e.line += escape_char(line[i], Tabs::keep);
        if (i < at) e.indent += line[i] == '\t' ? std::string("\t") : std::string(shown_width(line[i]), ' ');
    }
    if (last < line.size()) e.line += "\u2026";
    std::size_t carets = 0;
    for (std::size_t i = at; i < std::min(at + width, last); ++i) carets += shown_width(line[i]);
    e.carets.assign(std::max<std::size_t>(carets, 1), '^');
    return e;
}

// The message with the place it concerns: the line, its number and carets under the span.
std::string with_position(std::string_view text, std::string_view message, const toml::source_region& where) {
    const auto& b = where.begin;
    if (b.line == 0) return std::string(message);
    std::string number = fmt::format("{}", b.line);
    std::string pad(number.size(), ' ');
    std::size_t width = 1;
    if (where.end.line == b.line && where.end.column > b.column) width = where.end.column - b.column;
    Excerpt e = excerpt_of(line_of(text, b.line), b.column, width);
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", b.line,
                       b.column, pad, number, e.line, pad, e.indent, e.carets, message);
}

}  // namespace

Result<std::string> config_file_read(const std::filesystem::path& path) {
    // `--config /dev/null` runs with the defaults, as an empty file does.
    QV_TRY(auto text, read_file(path, kConfigFileLimit, FileKinds::regular_or_device));
    if (!is_utf8(text))
        return std::unexpected(
            Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path_text(path))));
    return text;
}

Result<std::optional<std::vector<control::SignedBlock>>> config_read_chain_file(const Config& config) {
    if (!config.chain) return std::nullopt;
    const std::string path = path_text(*config.chain);
    auto text = chain_file_read(*config.chain);
    if (!text) {
        // The reader's own "reading {}" gives way to the configuration's word for this file.
        const Error& e = text.error();
        Error cause(e.root(), e.os_error());
        for (std::size_t k = e.chain().size() - 1; k-- > 1;) cause.context(e.chain()[k]);
        return std::unexpected(std::move(cause).context(fmt::format("reading the chain file {}", path)));
    }
    auto blocks = control::blocks_from_text(*text);
    if (!blocks)
        return std::unexpected(blocks.error().to_error().context(fmt::format("the chain file {}", path)));
    return std::optional(std::move(*blocks));
}

Result<Config> config_parse_and_check(std::string_view text) {
    if (auto deep = toml_key_too_deep(text, kMaxKeyDepth)) {
        const toml::source_position at{deep->line, deep->column};
        return std::unexpected(
            Error(with_position(text, fmt::format("a key nests deeper than {} tables", kMaxKeyDepth),
                                toml::source_region{at, at, {}}))
                .context("parsing the configuration"));
    }
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        // The library's message quotes what it saw, control characters included.
        return std::unexpected(Error(with_position(text, escape_controls(e.description()), e.source()))
                                   .context("parsing the configuration"));
    }
    auto read = config_read_root(doc);
    if (!read)
        return std::unexpected(Error(with_position(text, read.error().message, read.error().where))
                                   .context("parsing the configuration"));
    Config c = std::move(*read);
    if (auto s = config_split_routes(c); !s)
        return std::unexpected(std::move(s).error().context("invalid configuration"));
    if (auto s = config_check(c); !s)
        return std::unexpected(std::move(s).error().context("invalid configuration"));
    return c;
}

Result<Config> config_load_file(const std::filesystem::path& path) {
    QV_TRY(auto text, config_file_read(path));
    return with_context(config_parse_and_check(text), fmt::format("in {}", path_text(path)));
}

Result<Config> config_load_at_start(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return config_load_file(path);
    const int err = errno;
    // Only a file that is not there gets the default; one that cannot be looked at is an error,
    // not a reason to run with settings its owner did not write.
    if (err != ENOENT) return fail_os(err, fmt::format("reading {}", path_text(path)));

    Status written = [&]() -> Status {
        // Readable by all, writable by the daemon's user only: another user who could write in
        // it could swap the file that the next reload reads.
        if (path.has_parent_path())
            QV_TRY_VOID(with_context(make_dirs(path.parent_path(), 0755),
                                     fmt::format("creating {}", path_text(path.parent_path()))));
        return write_file_atomic(path, as_bytes(kDefaultConfigText), 0644);
    }();
    if (written) {
        log::info(kTarget, "wrote a default configuration; `quorvanet exit <member>` chooses an exit",
                  {log::field("path", path_text(path))});
    } else {
        log::warn(kTarget,
                  fmt::format("no configuration, and none can be written ({}): running with the defaults",
                              written.error().joined()),
                  {log::field("path", path_text(path))});
    }
    return config_parse_and_check(kDefaultConfigText);
}

}  // namespace qv::daemon::config
