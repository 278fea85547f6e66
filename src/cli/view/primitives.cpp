/*
 * Lays out text, tables and numbers for the views and hands the result either to a caller's buffer
 * or to standard output. A table is built row by row, and each finished row goes through the line
 * printer, which escapes it, adds the line feed and passes it to the raw writer, where buffer or
 * descriptor is chosen. Writes to standard output share one mutex, so pieces from different
 * threads do not mix, and a failed write ends the process, so callers get no error to handle.
 */
#include "cli/view/primitives.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

#include <fmt/format.h>

#include "base/error.hpp"
#include "base/text.hpp"

namespace qv::cli {

namespace {

std::mutex stdout_lock;

// Works on code points, not bytes, so a multi-byte space at the end goes as a whole. Text that
// does not decode comes back empty.
std::string trim_end(std::string_view s) {
    std::u32string wide = utf8_decode(s).value_or(std::u32string());
    while (!wide.empty() && is_unicode_space(wide.back())) wide.pop_back();
    std::string out;
    for (char32_t c : wide) utf8_append(out, c);
    return out;
}

}  // namespace

WriteResult write_whole(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(fd, text.data(), text.size());
        if (n < 0) {
            // A signal that arrives before anything was written is no failure: the same bytes are
            // tried again.
            if (errno == EINTR) continue;
            if (errno == EPIPE) return {WriteOutcome::reader_gone, errno};
            return {WriteOutcome::failed, errno};
        }
        // Without this, a descriptor that takes nothing would keep the loop running forever. The
        // error number 0 tells the caller that there is no system reason to quote.
        if (n == 0) return {WriteOutcome::failed, 0};
        // A write may take only part: of 10 bytes with 4 taken, the next round offers the last 6.
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void cli_write_stdout(std::string_view text) {
    const std::lock_guard lock(stdout_lock);
    const WriteResult r = write_whole(STDOUT_FILENO, text);
    if (r.outcome == WriteOutcome::written) return;
    // 141 is 128 + 13, what a shell reports for a process ended by SIGPIPE. _Exit runs no
    // destructors or exit handlers.
    if (r.outcome == WriteOutcome::reader_gone) std::_Exit(141);
    const std::string reason =
        r.os_error ? Error::from_os(r.os_error).root() : "failed to write whole buffer";
    write_whole(STDERR_FILENO, fmt::format("quorvanet: writing the output: {}\n", reason));
    std::_Exit(1);
}

void view_print_line(ViewOutput& out, std::string text) { view_print_str_line(out, text); }

void view_print_str_line(ViewOutput& out, std::string_view text) {
    std::string line = escape_controls(text);
    line += '\n';
    view_write_text(out, line);
}

void view_write_text(ViewOutput& out, std::string_view text) {
    if (std::string* b = out.buffer()) *b += text;
    else cli_write_stdout(text);
}

TableRow view_table_row(std::initializer_list<std::string_view> texts) {
    TableRow row;
    for (std::string_view t : texts) row.emplace_back(t);
    return row;
}

void view_table_render(ViewOutput& out, const std::vector<TableRow>& rows) {
    if (rows.empty()) return;
    const std::size_t columns = rows.front().size();
    // Escaped first, so that the widths are those of what the terminal shows.
    std::vector<std::vector<std::string>> cells;
    std::vector<std::size_t> width(columns, 0);
    for (const TableRow& row : rows) {
        auto& shown = cells.emplace_back();
        // Cells beyond the first row's count are dropped, and a shorter row simply ends early.
        for (std::size_t i = 0; i < std::min(columns, row.size()); ++i) {
            shown.push_back(escape_controls(row[i]));
            width[i] = std::max(width[i], utf8_count(shown.back()));
        }
    }
    for (const auto& row : cells) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i > 0) line += "  ";
            line += row[i];
            // Cannot wrap below zero, since the width is the maximum over these same cells.
            line.append(width[i] - utf8_count(row[i]), ' ');
        }
        view_print_str_line(out, trim_end(line));
    }
}

std::string view_format_duration_ms(std::uint64_t ms) {
    if (ms < 1000) return fmt::format("{}ms", ms);
    // Integer division drops the remainder, so 119999 ms reads "1m".
    if (ms < 60000) return fmt::format("{}s", ms / 1000);
    if (ms < 3600000) return fmt::format("{}m", ms / 60000);
    return fmt::format("{}h", ms / 3600000);
}

std::string view_format_bytes(std::uint64_t count) {
    if (count < 1024) return fmt::format("{}B", count);
    static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
    double value = static_cast<double>(count) / 1024.0;
    std::size_t unit = 0;
    // The bound keeps the index inside the table, so larger values stay in TiB.
    while (unit < 3 && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    return fmt::format("{:.1f}{}", value, units[unit]);
}

std::string view_format_rtt_us(std::uint64_t us) {
    // Rounding can reach the limit: 9999 gives "10.00ms", while 10000 takes the whole-number form
    // "10ms".
    if (us < 10000) return fmt::format("{:.2f}ms", static_cast<double>(us) / 1000.0);
    return fmt::format("{}ms", us / 1000);
}

std::string view_short_id(std::string_view id) {
    std::string_view rest = id;
    std::size_t taken = 0;
    for (int i = 0; i < 10 && !rest.empty(); ++i) {
        const auto c = utf8_front(rest);
        // A byte that does not decode counts as one character, so the loop always advances.
        const std::size_t n = c ? c->size : 1;
        rest.remove_prefix(n);
        taken += n;
    }
    return std::string(id.substr(0, taken));
}

}  // namespace qv::cli
