/*
 * Builds a plain-text report from system files, outside programs and requests to the daemon. The
 * sections write through one Report, so report_command alone decides whether the text goes
 * straight out or into a buffer. The status request comes before the network check, the peers and
 * the pings, because they run only once it has yielded a NodeInfo; the system and log sections do
 * not depend on the daemon. Redaction works on the finished buffer, not section by section.
 */
#include "cli/report.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <set>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"
#include "cli/daemon_request.hpp"
#include "cli/redact.hpp"
#include "cli/view/replies.hpp"
#include "cli/view/status.hpp"

namespace qv::cli {
namespace {

// The system files the report reads are small; a larger one is not what it looks for.
constexpr std::size_t kSystemFileLimit = 64 * 1024;

// One of the system's files, read only when it is a regular file within the limit; empty when
// it cannot be read.
std::optional<std::string> system_file(const std::filesystem::path& p) {
    auto bytes = read_file(p, kSystemFileLimit);
    if (!bytes) return std::nullopt;
    return utf8_lossy(*bytes);
}

// The lines of a text, split at line feeds, a carriage return before one removed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, which must outlive them. A final line feed adds no empty line:
    // "a\n" gives one line, "a\n\nb" gives three.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return out;
}

class Report {
public:
    explicit Report(ViewOutput out) : out_(out) {}
    void line(std::string_view text) { view_print_str_line(out_, text); }
    void heading(std::string_view name) {
        // Headings can carry names the daemon reported, such as a route's member, so control
        // characters are escaped before they reach a terminal.
        view_write_text(out_, fmt::format("\n== {}\n", escape_controls(name)));
    }
    ViewOutput& out() { return out_; }

private:
    ViewOutput out_;
};

std::string os_value() {
    // On Linux os-release gives the name; where it is missing or has no PRETTY_NAME, macOS's
    // sw_vers is asked instead.
    if (auto text = system_file("/etc/os-release"))
        if (auto name = report_pretty_name(*text)) return *name;
    auto name = report_run_capture({"sw_vers", "-productName"});
    auto version = report_run_capture({"sw_vers", "-productVersion"});
    auto build = report_run_capture({"sw_vers", "-buildVersion"});
    // Name and version are both needed; a missing build only leaves the parentheses empty.
    if (!name || !version) return "unknown";
    return fmt::format("{} {} ({})", *name, *version, build.value_or(""));
}

void system_section(Report& r) {
    r.heading("system");
    r.line("os         " + os_value());
    r.line("kernel     " + report_run_capture({"uname", "-srm"}).value_or("unknown"));
    r.line("resolvers  " + report_resolvers(system_file("/etc/resolv.conf").value_or("")));
}

void network_check(Report& r, const ipc::NodeInfo& node) {
    r.heading("network check");
    if (!node.net) {
        r.line("not run yet");
        return;
    }
    const ipc::NetInfo& net = *node.net;
    r.line(view_net_report(net));
    // Holds whichever of the two addresses the relays reported, IPv4 first.
    std::vector<std::string> seen;
    for (const auto& a : {net.global_v4, net.global_v6})
        if (a) seen.push_back(a->to_string());
    r.line(fmt::format("public address as the relays see it: {}",
                       seen.empty() ? "none" : fmt::format("{}", fmt::join(seen, "  "))));
    for (const auto& [relay, probe, micros] : net.relay_latency)
        r.line(fmt::format("relay {} over {}: {}", relay, probe, report_latency(micros)));
}

// The members this node's routes go through, each once, in byte order of their names.
std::set<std::string> ping_targets(const ipc::NodeInfo& node) {
    std::set<std::string> targets;
    for (const auto& route : node.routes) targets.insert(route.via);
    return targets;
}

void pings(Report& r, const std::filesystem::path& socket, const ipc::NodeInfo& node, CliRuntime& rt) {
    for (const std::string& peer : ping_targets(node)) {
        r.heading("ping " + peer);
        for (int i = 0; i < 3; ++i) {
            // The wait stands before the second and third ping, so nothing is waited for after the
            // last one. A failed ping does not end the series: each of the three leaves its own
            // answer or error.
            if (i > 0) rt.sleep(std::chrono::seconds(1));
            auto pong = daemon_request(socket, ipc::req::Ping{peer, 10000});
            if (pong) reply_view(r.out(), *pong);
            else r.line("no answer: " + pong.error().joined());
        }
    }
}

void journal_tail(Report& r, const std::string& unit) {
    view_write_text(r.out(), fmt::format("\n== log ({}, the last hour)\n", escape_controls(unit)));
    // Of an hour with more than 400 lines, journalctl's -n keeps the latest 400. --no-hostname
    // keeps the computer's name out of the line prefixes.
    auto log = report_run_capture({"journalctl", "-u", unit, "--since", "-1h", "-n", "400", "--no-pager",
                                   "--no-hostname", "-o", "short-iso"});
    // The capture has lost its trailing white space, so the last line feed is added back. Line
    // breaks survive the escaping; other control characters in the log do not reach the reader
    // raw.
    if (log && !log->empty()) view_write_text(r.out(), escape_controls_but_lines(*log) + "\n");
    else r.line("not readable (run the report with sudo), or empty");
}

std::optional<std::string> utf8_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !is_utf8(v)) return std::nullopt;
    return std::string(v);
}

std::vector<std::string> home_folders() {
    std::vector<std::string> homes;
    for (const char* name : {"HOME", "USERPROFILE"})
        if (auto v = utf8_env(name)) homes.push_back(*v);
    // Under sudo, HOME may be root's, so the folder of the user who called sudo is looked for by
    // name in the usual Linux and macOS places and added only when it exists as a directory.
    if (auto user = utf8_env("SUDO_USER"))
        for (const char* base : {"/home", "/Users"}) {
            const std::string p = fmt::format("{}/{}", base, *user);
            struct stat st {};
            if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) homes.push_back(p);
        }
    return homes;
}

}  // namespace

std::optional<std::string> report_run_capture(const CommandLine& command) {
    auto ran = command_run(command);
    if (!ran || !ran->succeeded()) return std::nullopt;
    std::string out = utf8_lossy(ran->out);
    // `trimmed` is a view into `out`, so its offset is the length of the leading white space, and
    // offset plus size is where the kept text ends: "  ab \n" gives 2 + 2 and leaves "  ab".
    const std::string_view trimmed = trim_unicode_space(out);
    // Only the end is trimmed: leading white space is the program's.
    out.resize(std::size_t(trimmed.data() - out.data()) + trimmed.size());
    return out;
}

std::string report_time_stamp(std::int64_t unix_seconds) {
    const std::time_t t = unix_seconds < 0 ? 0 : static_cast<std::time_t>(unix_seconds);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min);
}

std::string report_latency(std::uint64_t micros) {
    // Digits are cut off, not rounded: 1234 gives 1.23ms, 1050 gives 1.05ms, 9999 gives 9.99ms and
    // 12999 gives 12ms. The two-digit padding is what keeps 1.05 from reading as 1.5.
    if (micros < 10000) return fmt::format("{}.{:02}ms", micros / 1000, micros % 1000 / 10);
    return fmt::format("{}ms", micros / 1000);
}

std::optional<std::string> report_pretty_name(std::string_view os_release) {
    for (std::string_view line : lines_of(os_release)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of the prefix just matched. Double quotes around the value are optional
        // and stripped from both ends; the first matching line wins.
        line.remove_prefix(12);
        while (line.starts_with('"')) line.remove_prefix(1);
        while (line.ends_with('"')) line.remove_suffix(1);
        return std::string(line);
    }
    return std::nullopt;
}

std::string report_resolvers(std::string_view resolv_conf) {
    std::vector<std::string> entries;
    for (std::string_view line : lines_of(resolv_conf))
        if (line.starts_with("nameserver")) entries.emplace_back(trim_unicode_space(line.substr(10)));
    std::string joined = fmt::format("{}", fmt::join(entries, "  "));
    return joined.empty() ? "none" : joined;
}

void report_command(const std::filesystem::path& socket, const std::string& unit, bool is_private,
                    CliRuntime& rt) {
    // Declared before `r` so that it outlives the output that writes into it; it stays empty when
    // the report is not private.
    std::string buffer;
    Report r(is_private ? ViewOutput::into(buffer) : rt.out);
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    const std::string stamp = report_time_stamp(now.count());
    r.line(
        is_private
            ? fmt::format("Kelvora report, {} UTC, private: its IP addresses are left out, each replaced by "
                          "the kind it was (public, private, CGNAT), and so is your home folder.",
                          stamp)
            : fmt::format("Kelvora report, {} UTC. It contains this computer's IP addresses: send it only "
                          "through the channel we agreed on.",
                          stamp));
    system_section(r);
    r.heading("status");
    auto status = daemon_request(socket, ipc::req::Status{});
    // Points into `status`, so `status` must stay alive and unchanged for as long as the sections
    // below use the node.
    const ipc::NodeInfo* node = nullptr;
    if (!status) r.line(status.error().joined());
    else if (auto* boxed = std::get_if<ipc::Boxed<ipc::NodeInfo>>(&*status)) node = &**boxed;
    else r.line("unexpected answer to status");
    // Without a node there are no routes to ping, so a daemon that does not answer costs no
    // further requests or waits and the report goes on to the log.
    if (node) {
        status_view(r.out(), *node);
        network_check(r, *node);
        r.heading("peers");
        if (auto peers = daemon_request(socket, ipc::req::Peers{})) reply_view(r.out(), *peers);
        else r.line(peers.error().joined());
        pings(r, socket, *node, rt);
    }
    journal_tail(r, unit);
    // In private mode this is the first write to the real output. Homes go first because a folder
    // whose name contains an address would no longer match once that address had been replaced.
    if (is_private) view_write_text(rt.out, redact_addresses(redact_homes(buffer, home_folders())));
}

}  // namespace qv::cli
