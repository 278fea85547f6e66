/*
 * Turns log calls into single lines on standard error. write() asks the installed Filter first,
 * has format_record() build the line with the calling thread's open spans, and puts it out under a
 * lock. The filter and the colour flag are process-wide and have no lock of their own, so init()
 * must finish before other threads log. Until it runs, "info" without colour applies.
 */
#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

#include "base/text.hpp"

namespace qv::log {
namespace {

// One above Level::error, so the comparison in Filter::enabled() fails for each level.
constexpr int kOff = 5;

std::optional<int> level_of(std::string_view s) {
    std::string l;
    for (char c : s) l += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (l == "trace") return 0;
    if (l == "debug") return 1;
    if (l == "info") return 2;
    if (l == "warn") return 3;
    if (l == "error") return 4;
    if (l == "off") return kOff;
    return std::nullopt;
}

bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// A target directive covers itself and the modules below it.
bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
    // A longer target must go on with "::", so "quorvanetd" covers "quorvanetd::config" but not
    // "quorvanetd2".
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

struct State {
    Filter filter = *Filter::parse("info");
    bool colour = false;
};
State& state() {
    static State s;
    return s;
}
std::mutex& write_lock() {
    static std::mutex m;
    return m;
}

// The fields are joined and escaped when the span opens; the name is kept raw and escaped by
// format_record().
struct SpanFrame {
    std::string name;
    std::string fields;
};
thread_local std::vector<SpanFrame> spans;

std::string join_fields(std::initializer_list<Field> fields, bool colour) {
    std::string out;
    for (const auto& f : fields) {
        if (!out.empty()) out += ' ';
        // Values come from files, paths and peers: a line break or an escape sequence in one must
        // not start a record of its own or reach the terminal.
        const std::string value = escape_controls(f.value);
        if (colour) out += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, value);
        else out += fmt::format("{}={}", f.name, value);
    }
    return out;
}

}  // namespace

// Empty pieces between commas are skipped, so an empty text gives a filter without directives,
// which lets nothing through. A lone word is tried as a level before it is taken as a target, and
// a lone target gets level 0, that is everything. "info,quorvanetd=debug" becomes {"", 2} and
// {"quorvanetd", 1}.
std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view d = trim_unicode_space(text.substr(start, end - start));
        start = end + 1;
        if (d.empty()) {
            if (end == text.size()) break;
            continue;
        }
        if (auto eq = d.find('='); eq != std::string_view::npos) {
            auto target = trim_unicode_space(d.substr(0, eq));
            auto level = level_of(trim_unicode_space(d.substr(eq + 1)));
            if (!valid_target(target) || !level) return std::nullopt;
            f.directives_.push_back({std::string(target), *level});
        } else if (auto level = level_of(d)) {
            f.directives_.push_back({"", *level});
        } else if (valid_target(d)) {
            f.directives_.push_back({std::string(d), 0});
        } else {
            return std::nullopt;
        }
        if (end == text.size()) break;
    }
    return f;
}

Filter Filter::from_env() {
    const char* v = std::getenv("QUORVANET_LOG");
    if (!v) return *parse("info");
    std::string_view s(v);
    // Text that is not UTF-8 counts as unset.
    if (!is_utf8(s)) return *parse("info");
    auto f = parse(s);
    return f ? *f : *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
    // The empty target has length 0 and so loses to any named one that covers the target. With >=
    // the later of two equally long directives wins: "info,debug" lets debug through.
    for (const auto& d : directives_)
        if (covers(d.target, target) && (!best || d.target.size() >= best->target.size())) best = &d;
    return best && int(level) >= best->level;
}

void init() { init(Filter::from_env(), isatty(STDERR_FILENO) == 1); }

void init(Filter filter, bool colour) {
    state().filter = std::move(filter);
    state().colour = colour;
}

bool enabled(Level level, std::string_view target) { return state().filter.enabled(level, target); }

std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, std::initializer_list<Field> fields, bool colour) {
    using namespace std::chrono;
    auto us = duration_cast<microseconds>(when.time_since_epoch()).count();
    std::time_t secs = std::time_t(us / 1000000);
    // Division rounds toward zero, so a time before 1970 needs the next lower second. For -1
    // microsecond, secs goes from 0 to -1 and the fraction printed below becomes 999999:
    // 23:59:59.999999 on 1969-12-31.
    if (us % 1000000 < 0) --secs;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ((us % 1000000) + 1000000) % 1000000);
    static constexpr const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    static constexpr const char* colours[] = {"35", "34", "32", "33", "31"};
    if (colour)
        out = fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m", out, colours[int(level)], names[int(level)]);
    else out = fmt::format("{} {}", out, names[int(level)]);
    for (const auto& s : spans) {
        out += ' ';
        const std::string name = escape_controls(s.name);
        out += colour ? fmt::format("\x1b[1m{}\x1b[0m", name) : name;
        // Already escaped by join_fields() when the span was opened, so it goes in as it stands.
        if (!s.fields.empty()) out += fmt::format("{{{}}}", s.fields);
        out += ':';
    }
    out += ' ';
    out += colour ? fmt::format("\x1b[2m{}:\x1b[0m", target) : fmt::format("{}:", target);
    out += ' ';
    out += escape_controls(message);
    if (fields.size() != 0) out += ' ' + join_fields(fields, colour);
    return out;
}

void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    // The whole line, line feed included, is built before the lock is taken, so threads wait for
    // each other only while writing.
    std::string line =
        format_record(std::chrono::system_clock::now(), level, target, message, fields, state().colour) +
        "\n";
    std::lock_guard lock(write_lock());
    std::size_t off = 0;
    // One call may take only part of the line, so the loop goes on from `off`. The lock is held
    // across all parts, which keeps another thread's record from landing in between. An error
    // drops the rest of this record.
    while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += std::size_t(n);
    }
}

Span::Span(std::string name, std::initializer_list<Field> fields) {
    spans.push_back({std::move(name), join_fields(fields, false)});
}
// Removes the newest frame without looking whose it is, so spans must end in reverse order of
// their opening and on the thread that opened them.
Span::~Span() { spans.pop_back(); }

}  // namespace qv::log
