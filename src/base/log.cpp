#include "base/log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>

namespace qv::log {
namespace {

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
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// A target directive covers itself and the modules below it.
bool covers(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (target.size() < directive.size() || target.compare(0, directive.size(), directive) != 0) return false;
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

struct SpanFrame {
    std::string name;
    std::string fields;
};
thread_local std::vector<SpanFrame> spans;

std::string join_fields(std::initializer_list<Field> fields, bool colour) {
    std::string out;
    for (const auto& f : fields) {
        if (!out.empty()) out += ' ';
        if (colour) out += fmt::format("\x1b[3m{}\x1b[0m\x1b[2m=\x1b[0m{}", f.name, f.value);
        else out += fmt::format("{}={}", f.name, f.value);
    }
    return out;
}

}  // namespace

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view d = trim(text.substr(start, end - start));
        start = end + 1;
        if (d.empty()) {
            if (end == text.size()) break;
            continue;
        }
        if (auto eq = d.find('='); eq != std::string_view::npos) {
            auto target = trim(d.substr(0, eq));
            auto level = level_of(trim(d.substr(eq + 1)));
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
    for (std::size_t i = 0; i < s.size();) {
        unsigned char c = s[i];
        int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        if (n < 0 || i + n >= s.size()) return *parse("info");
        for (int k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return *parse("info");
        i += n + 1;
    }
    auto f = parse(s);
    return f ? *f : *parse("info");
}

bool Filter::enabled(Level level, std::string_view target) const {
    const Directive* best = nullptr;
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
    if (us % 1000000 < 0) --secs;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ((us % 1000000) + 1000000) % 1000000);
    static constexpr const char* names[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
    static constexpr const char* colours[] = {"35", "34", "32", "33", "31"};
    if (colour) out = fmt::format("\x1b[2m{}\x1b[0m \x1b[{}m{}\x1b[0m", out, colours[int(level)], names[int(level)]);
    else out = fmt::format("{} {}", out, names[int(level)]);
    for (const auto& s : spans) {
        out += ' ';
        out += colour ? fmt::format("\x1b[1m{}\x1b[0m", s.name) : s.name;
        if (!s.fields.empty()) out += fmt::format("{{{}}}", s.fields);
        out += ':';
    }
    out += ' ';
    out += colour ? fmt::format("\x1b[2m{}:\x1b[0m", target) : fmt::format("{}:", target);
    out += ' ';
    out += message;
    if (fields.size() != 0) out += ' ' + join_fields(fields, colour);
    return out;
}

void write(Level level, std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    if (!enabled(level, target)) return;
    std::string line =
        format_record(std::chrono::system_clock::now(), level, target, message, fields, state().colour) + "\n";
    std::lock_guard lock(write_lock());
    std::size_t off = 0;
    while (off < line.size()) {
        ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
        if (n <= 0) break;
        off += std::size_t(n);
    }
}

Span::Span(std::string name, std::initializer_list<Field> fields) {
    spans.push_back({std::move(name), join_fields(fields, false)});
}
Span::~Span() { spans.pop_back(); }

}  // namespace qv::log
