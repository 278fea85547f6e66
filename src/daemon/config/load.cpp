#include "daemon/config/load.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <toml++/toml.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "control/chain_text.hpp"
#include "daemon/config/check.hpp"
#include "daemon/config/read.hpp"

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
    std::string_view s = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
    return s;
}

// The message with the place it concerns: the line, its number and carets under the span.
std::string with_position(std::string_view text, std::string_view message, const toml::source_region& where) {
    const auto& b = where.begin;
    if (b.line == 0) return std::string(message);
    std::string number = fmt::format("{}", b.line);
    std::string pad(number.size(), ' ');
    std::size_t width = 1;
    if (where.end.line == b.line && where.end.column > b.column) width = where.end.column - b.column;
    return fmt::format("TOML parse error at line {}, column {}\n{} |\n{} | {}\n{} | {}{}\n{}", b.line, b.column, pad,
                       number, line_of(text, b.line), pad, std::string(b.column > 0 ? b.column - 1 : 0, ' '),
                       std::string(width, '^'), message);
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (n < 0 || i + n >= s.size()) return false;
        std::uint32_t cp = n == 0 ? c : c & (0x3f >> n);
        for (int k = 1; k <= n; ++k) {
            unsigned char cc = s[i + k];
            if ((cc >> 6) != 2) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += n + 1;
    }
    return true;
}

Result<std::string> read_text(const std::filesystem::path& path) {
    QV_TRY(auto text, read_file(path));
    if (!valid_utf8(text))
        return std::unexpected(Error("stream did not contain valid UTF-8").context(fmt::format("reading {}", path.string())));
    return text;
}

}  // namespace

Result<std::optional<std::vector<control::SignedBlock>>> config_read_chain_file(const Config& config) {
    if (!config.chain) return std::nullopt;
    const std::string path = config.chain->string();
    auto text = read_file(*config.chain);
    if (!text) {
        Error e = text.error().os_error() ? Error::from_os(text.error().os_error()) : Error(text.error().root());
        return std::unexpected(std::move(e).context(fmt::format("reading the chain file {}", path)));
    }
    if (!valid_utf8(*text))
        return std::unexpected(
            Error("stream did not contain valid UTF-8").context(fmt::format("reading the chain file {}", path)));
    auto blocks = control::blocks_from_text(*text);
    if (!blocks)
        return std::unexpected(blocks.error().to_error().context(fmt::format("the chain file {}", path)));
    return std::optional(std::move(*blocks));
}

Result<Config> config_parse_and_check(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& e) {
        return std::unexpected(
            Error(with_position(text, e.description(), e.source())).context("parsing the configuration"));
    }
    auto read = config_read_root(doc);
    if (!read)
        return std::unexpected(
            Error(with_position(text, read.error().message, read.error().where)).context("parsing the configuration"));
    Config c = std::move(*read);
    if (auto s = config_split_routes(c); !s) return std::unexpected(std::move(s).error().context("invalid configuration"));
    if (auto s = config_check(c); !s) return std::unexpected(std::move(s).error().context("invalid configuration"));
    return c;
}

Result<Config> config_load_file(const std::filesystem::path& path) {
    QV_TRY(auto text, read_text(path));
    return with_context(config_parse_and_check(text), fmt::format("in {}", path.string()));
}

Result<Config> config_load_at_start(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return config_load_file(path);
    const int err = errno;
    // Only a file that is not there gets the default; one that cannot be looked at is an error,
    // not a reason to run with settings its owner did not write.
    if (err != ENOENT) return fail_os(err, fmt::format("reading {}", path.string()));

    Status written = [&]() -> Status {
        std::error_code ec;
        if (path.has_parent_path()) {
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) return fail_os(ec.value(), fmt::format("creating {}", path.parent_path().string()));
        }
        return write_file_atomic(path, as_bytes(kDefaultConfigText), 0644);
    }();
    if (written) {
        log::info(kTarget, "wrote a default configuration; `quorvanet exit <member>` chooses an exit",
                  {log::field("path", path.string())});
    } else {
        log::warn(kTarget,
                  fmt::format("no configuration, and none can be written ({}): running with the defaults",
                              written.error().joined()),
                  {log::field("path", path.string())});
    }
    return config_parse_and_check(kDefaultConfigText);
}

}  // namespace qv::daemon::config
