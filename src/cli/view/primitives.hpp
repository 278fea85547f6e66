#pragma once
// What every text view of `quorvanet` is built from: the one routine that writes standard output,
// lines to a view's output, the table layout, and the formatters of durations, byte counts,
// round-trip times and shortened ids.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qv::cli {

// The items, each as "{}" formats it, with `sep` between them.
template <class T>
std::string view_joined(const std::vector<T>& items, std::string_view sep) {
    return fmt::format("{}", fmt::join(items, sep));
}

// Where the lines of a view go: standard output, or a caller's buffer that collects them.
class ViewOutput {
public:
    static ViewOutput standard_output() { return ViewOutput(nullptr); }
    static ViewOutput into(std::string& buffer) { return ViewOutput(&buffer); }
    std::string* buffer() const { return buffer_; }

private:
    explicit ViewOutput(std::string* buffer) : buffer_(buffer) {}
    std::string* buffer_;
};

// The outcome of writing a text whole to a descriptor.
enum class WriteOutcome { written, reader_gone, failed };
struct WriteResult {
    WriteOutcome outcome = WriteOutcome::written;
    int os_error = 0;
};
WriteResult write_whole(int fd, std::string_view text);

// Writes the text whole to standard output. When the reader has gone away the process ends with
// status 141 and no message; on any other failure with "quorvanet: writing the output: {}" and
// status 1. Returns only when the text was written.
void cli_write_stdout(std::string_view text);

// The text and a line feed, written as one piece. Control characters are escaped: what a line
// quotes from the network or a file cannot drive the terminal.
void view_print_line(ViewOutput& out, std::string text);
void view_print_str_line(ViewOutput& out, std::string_view text);

// The text as it is, in one piece: for a caller that escaped it itself (a JSON line, a chain's
// lines).
void view_write_text(ViewOutput& out, std::string_view text);

using TableRow = std::vector<std::string>;
TableRow view_table_row(std::initializer_list<std::string_view> texts);
// Left-aligned columns as wide as their widest cell in characters, two spaces apart, white space
// trimmed from the end of each line; the first row fixes the number of columns.
void view_table_render(ViewOutput& out, const std::vector<TableRow>& rows);

std::string view_format_duration_ms(std::uint64_t ms);  // 999ms, 1s, 59m, 48h
std::string view_format_bytes(std::uint64_t count);     // 1023B, 1.5KiB, 2048.0TiB
std::string view_format_rtt_us(std::uint64_t us);       // 0.25ms, 10ms
std::string view_short_id(std::string_view id);         // the first 10 characters

}  // namespace qv::cli
