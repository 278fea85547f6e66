#pragma once
// Structured logging: records with a level, a target (`quorvanetd::daemon`, ...), a message and
// named fields, one line each on standard error:
//   2026-01-02T03:04:05.123456Z  INFO quorvanetd::identity: generated new node identity path=/x
// The filter comes from QUORVANET_LOG: comma-separated directives, each a level, a target, or
// target=level; a target matches itself and the targets below it ("quorvanetd" matches
// "quorvanetd::config"), the longest matching directive decides. Unset, or any directive that
// does not parse: "info". Set but empty: nothing is logged. Colour exactly when standard error
// is a terminal; NO_COLOR is not consulted.

#include <chrono>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace qv::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

struct Field {
    std::string_view name;
    std::string value;
};

template <class T>
Field field(std::string_view name, const T& value) {
    return Field{name, fmt::format("{}", value)};
}

class Filter {
public:
    // nullopt when a directive does not parse.
    static std::optional<Filter> parse(std::string_view text);
    static Filter from_env();  // QUORVANET_LOG, with the fallbacks above
    bool enabled(Level level, std::string_view target) const;

private:
    struct Directive {
        std::string target;  // empty: every target
        int level;           // the least level let through; 5: none
    };
    std::vector<Directive> directives_;
};

// Installs the process-wide filter and decides colour (standard error a terminal or not).
void init();
void init(Filter filter, bool colour);

bool enabled(Level level, std::string_view target);
void write(Level level, std::string_view target, std::string_view message,
           std::initializer_list<Field> fields = {});

// The line of one record without its line feed (for tests and for the writer).
std::string format_record(std::chrono::system_clock::time_point when, Level level, std::string_view target,
                          std::string_view message, std::initializer_list<Field> fields, bool colour);

// A span: while it lives, records of this thread show its name and fields before the target.
class Span {
public:
    Span(std::string name, std::initializer_list<Field> fields = {});
    ~Span();
    Span(const Span&) = delete;
    Span& operator=(const Span&) = delete;
};

inline void trace(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::trace, target, m, f);
}
inline void debug(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::debug, target, m, f);
}
inline void info(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::info, target, m, f);
}
inline void warn(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::warn, target, m, f);
}
inline void error(std::string_view target, std::string_view m, std::initializer_list<Field> f = {}) {
    write(Level::error, target, m, f);
}

}  // namespace qv::log
