// The layer rule, read from the sources: each folder of src/ (and its tests/ folder) includes only
// the layers below it, as "layer/file.hpp", and only the libraries of its row below as <...>.
// The build alone misses two holes: "../" paths reach any folder, and a library's headers under
// /usr/include compile wherever they are named, linked or not.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The operating system's interface (POSIX, Linux, glibc); not for the layers that compute only.
const std::vector<std::string> kSystem = {
    "sys/",     "netinet/",  "arpa/",    "net/",    "linux/",   "unistd.h",  "fcntl.h",
    "dirent.h", "sched.h",   "string.h", "poll.h",  "signal.h", "errno.h",   "pthread.h",
    "netdb.h",  "ifaddrs.h", "pwd.h",    "grp.h",   "spawn.h",  "termios.h", "time.h",
    "syslog.h", "limits.h",  "stdlib.h", "stdio.h", "dlfcn.h",  "locale.h",  "wctype.h",
};

struct Rule {
    std::set<std::string> layers;      // the layers it may include, itself aside
    std::vector<std::string> headers;  // the <...> prefixes it may include besides the C++ library
    bool system = false;               // and the operating system's headers
};

// Lowest first, in the order of the layers of the design: each may include those before it (the
// build narrows this to what it links). A folder of src/ without a row fails the test: its row
// says what it may use.
const std::map<std::string, Rule>& rules() {
    static const std::map<std::string, Rule> r = {
        {"base", {{}, {"fmt/", "asio/"}, true}},
        {"crypto", {{"base"}, {"fmt/", "sodium.h", "blake3.h"}, false}},
        {"resolved", {{"base"}, {"fmt/", "systemd/"}, true}},
        {"control", {{"base", "crypto"}, {"fmt/"}, false}},
        {"proto", {{"base", "crypto", "control"}, {"fmt/"}, false}},
        {"ipc", {{"base", "crypto", "control"}, {"fmt/"}, false}},
        {"relay", {{"base", "crypto", "control", "proto"}, {"fmt/", "asio/", "gnutls/"}, true}},
        {"p2p",
         {{"base", "crypto", "control", "proto", "relay"}, {"fmt/", "asio/", "ngtcp2/", "gnutls/"}, true}},
        {"gossip", {{"base", "crypto", "control", "proto", "p2p"}, {"fmt/", "asio/"}, true}},
        {"blobs", {{"base", "crypto", "control", "proto", "p2p"}, {"fmt/", "asio/"}, true}},
        {"netlink", {{"base"}, {"fmt/", "libmnl/"}, true}},
        {"tun",
         {{"base", "crypto", "control", "proto", "p2p", "netlink"}, {"fmt/", "asio/", "libmnl/"}, true}},
        {"dataplane",
         {{"base", "crypto", "control", "proto", "ipc", "p2p", "netlink", "tun"}, {"fmt/", "asio/"}, true}},
        {"dns",
         {{"base", "crypto", "control", "proto", "ipc", "p2p", "netlink", "tun", "dataplane"},
          {"fmt/", "asio/", "ldns/"},
          true}},
        {"router", {{"base", "netlink"}, {"fmt/", "asio/"}, true}},
        // relay: below p2p; the loopback proxy's tests carry a relay session through it.
        {"streams", {{"base", "crypto", "control", "proto", "relay", "p2p"}, {"fmt/", "asio/"}, true}},
        {"daemon",
         // relay: the registrar's HTTPS client is the relays' TLS stream and bounded exchange.
         {{"base", "crypto", "control", "proto", "ipc", "relay", "p2p", "gossip", "blobs", "netlink", "tun",
           "dataplane", "dns", "resolved", "router", "streams"},
          {"fmt/", "asio/", "toml++/"},
          true}},
        // The tool reads the daemon's configuration as the daemon does, with toml++.
        {"cli", {{"base", "crypto", "control", "ipc"}, {"fmt/", "asio/", "toml++/"}, true}},
        // Not a layer: the tests run inside the VM (tests/vm), of the kernel side's layers (the
        // home router's among them: its clock is stepped only there; control and relay: the
        // customer's ticket and the test registrar's certificate).
        {"vm",
         {{"base", "proto", "control", "relay", "netlink", "tun", "router", "daemon"},
          {"fmt/", "asio/"},
          true}},
    };
    return r;
}

// What a layer's tests use besides what the layer may: the test framework, the operating system
// (temporary files, namespaces, child programs) and these.
const std::map<std::string, std::vector<std::string>>& test_extras() {
    static const std::map<std::string, std::vector<std::string>> r = {
        {"p2p", {"sodium.h"}},  // a hostile key (a key plus a torsion point) built by hand
        // The same for the relay's tests.
        {"relay", {"sodium.h"}},
    };
    return r;
}

struct Include {
    char open = 0;  // '<' or '"'
    std::string path;
};

// The include a line names, if it is one ("#  include <x>" counts; a commented one does not).
std::optional<Include> include_of(std::string_view line) {
    auto skip = [&] {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    };
    skip();
    if (line.empty() || line.front() != '#') return std::nullopt;
    line.remove_prefix(1);
    skip();
    if (!line.starts_with("include")) return std::nullopt;
    line.remove_prefix(7);
    skip();
    if (line.empty() || (line.front() != '<' && line.front() != '"')) return std::nullopt;
    const char open = line.front();
    const auto end = line.find(open == '<' ? '>' : '"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    return Include{open, std::string(line.substr(1, end - 1))};
}

bool is_cxx_library(const std::string& path) {
    return !path.empty() && path.find('/') == std::string::npos && path.find('.') == std::string::npos;
}

bool has_prefix(const std::vector<std::string>& prefixes, const std::string& path) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) {
        return p.back() == '/' ? path.starts_with(p) : path == p;
    });
}

// Each include of a file's text with its line number.
std::vector<std::pair<std::size_t, Include>> includes_of(std::string_view text) {
    std::vector<std::pair<std::size_t, Include>> out;
    std::size_t number = 0;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        ++number;
        if (auto inc = include_of(line)) out.emplace_back(number, std::move(*inc));
    }
    return out;
}

// The faults of one file's text, one line each, "where: what". `layer` is its folder's layer
// (empty for programs above every layer: bench/, fuzz/, which only must not climb).
std::vector<std::string> check_file(const std::string& where, const std::string& layer, bool is_test,
                                    std::string_view text) {
    std::vector<std::string> faults;
    const Rule* rule = nullptr;
    if (!layer.empty()) {
        auto it = rules().find(layer);
        if (it == rules().end())
            return {where + ": layer " + layer + " has no row in tests/tree/layers_test.cpp"};
        rule = &it->second;
    }
    for (const auto& [number, inc] : includes_of(text)) {
        const std::string at =
            where + ":" + std::to_string(number) + ": " + inc.open + inc.path + (inc.open == '<' ? '>' : '"');
        if (inc.path.starts_with("../") || inc.path.find("/../") != std::string::npos ||
            inc.path.starts_with("./")) {
            faults.push_back(at + ": name the layer (\"layer/file.hpp\"), not a relative path");
            continue;
        }
        if (!rule) continue;
        if (inc.open == '"') {
            const auto slash = inc.path.find('/');
            if (slash == std::string::npos) continue;  // a file beside this one
            const std::string to = inc.path.substr(0, slash);
            if (to != layer && !rule->layers.contains(to))
                faults.push_back(at + ": " + layer + " may not include the " + to + " layer");
            continue;
        }
        if (is_cxx_library(inc.path) || has_prefix(rule->headers, inc.path)) continue;
        if ((rule->system || is_test) && has_prefix(kSystem, inc.path)) continue;
        if (is_test) {
            if (inc.path.starts_with("gtest/") || inc.path.starts_with("gmock/")) continue;
            auto extra = test_extras().find(layer);
            if (extra != test_extras().end() && has_prefix(extra->second, inc.path)) continue;
        }
        faults.push_back(at + ": not a library of the " + layer + " layer" + (is_test ? "'s tests" : ""));
    }
    return faults;
}

TEST(Layers, TheCheckFindsEachKindOfFault) {
    struct Case {
        const char* what;
        const char* layer;
        bool is_test;
        const char* text;
        std::size_t faults;
    };
    const Case cases[] = {
        {"a layer below", "daemon", false, "#include \"control/block.hpp\"\n", 0},
        {"its own files", "p2p", false, "#include \"p2p/detail/impl.hpp\"\n#include \"x.hpp\"\n", 0},
        {"the C++ library", "control", false, "#include <vector>\n#include <expected>\n", 0},
        {"its backend", "p2p", false, "#include <ngtcp2/ngtcp2.h>\n", 0},
        {"a climb by ../", "daemon", false, "#include \"../p2p/types.hpp\"\n", 1},
        {"a climb inside a path", "daemon", false, "#include \"daemon/../p2p/types.hpp\"\n", 1},
        {"a layer above", "control", false, "#include \"daemon/cli.hpp\"\n", 1},
        {"the next layer up", "control", false, "#include \"proto/datagram.hpp\"\n", 1},
        {"another layer's backend", "control", false, "#include <sodium.h>\n", 1},
        {"a library the layer does not use", "control", false, "#include <asio/io_context.hpp>\n", 1},
        {"the system where only computing is done", "control", false, "#include <unistd.h>\n", 1},
        {"spaces and tabs", "control", false, "  #\tinclude <asio/ip/udp.hpp>\n", 1},
        {"a commented include", "control", false, "// #include <asio/ip/udp.hpp>\n", 0},
        {"a test's framework and system", "control", true, "#include <gtest/gtest.h>\n#include <unistd.h>\n",
         0},
        {"a test's extra", "p2p", true, "#include <sodium.h>\n", 0},
        {"a test's extra is its own", "daemon", true, "#include <sodium.h>\n", 1},
        {"a program's climb", "", false, "#include \"../tests/p2p/support/netns.hpp\"\n", 1},
        {"a layer without a row", "nowhere", false, "#include <vector>\n", 1},
    };
    for (const auto& c : cases) {
        const auto faults = check_file("f.cpp", c.layer, c.is_test, c.text);
        EXPECT_EQ(faults.size(), c.faults) << c.what << (faults.empty() ? "" : ": " + faults.front());
    }
}

// Reads a source file; ours are small, so anything past the bound is itself a fault.
std::optional<std::string> read_source(const fs::path& path) {
    constexpr std::uintmax_t kMax = 1 << 20;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec)) || fs::file_size(path, ec) > kMax || ec)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) return std::nullopt;
    return text;
}

bool is_source(const fs::path& p) {
    const auto ext = p.extension().string();
    return ext == ".cpp" || ext == ".hpp" || ext == ".h" || ext == ".cc" || ext == ".ipp";
}

// Every source file under `top`, with the layer its first folder names ("" for programs).
std::vector<std::string> check_tree(const std::string& top, bool by_layer, bool is_test) {
    const fs::path root = fs::path(QV_SOURCE_DIR) / top;
    std::vector<std::string> faults;
    if (!fs::is_directory(root)) return faults;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || it->is_symlink() || !is_source(it->path())) continue;
        const fs::path rel = fs::relative(it->path(), root);
        const std::string where = top + "/" + rel.string();
        std::string layer = by_layer ? rel.begin()->string() : "";
        if (by_layer && rel.begin() == --rel.end()) continue;  // a file straight under the top folder
        if (is_test && layer == "tree") continue;              // this folder's own checks
        auto text = read_source(it->path());
        if (!text) {
            faults.push_back(where + ": cannot be read as a source file (not regular, or over 1 MiB)");
            continue;
        }
        auto more = check_file(where, layer, is_test, *text);
        faults.insert(faults.end(), more.begin(), more.end());
    }
    std::sort(faults.begin(), faults.end());
    return faults;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

TEST(Layers, SourcesIncludeOnlyWhatTheirLayerMay) {
    ASSERT_TRUE(fs::is_directory(fs::path(QV_SOURCE_DIR) / "src"));
    const auto faults = check_tree("src", true, false);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(Layers, TestsIncludeOnlyWhatTheirLayerMay) {
    const auto faults = check_tree("tests", true, true);
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(Layers, ProgramsNameLayersNotRelativePaths) {
    auto faults = check_tree("bench", false, false);
    auto fuzz = check_tree("fuzz", false, false);
    faults.insert(faults.end(), fuzz.begin(), fuzz.end());
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The daemon's rooms, lowest first: each folder of src/daemon includes only the rooms below it
// (and itself). The four at the bottom serve everything above; only `state` is below them.
const std::map<std::string, int>& daemon_rooms() {
    static const std::map<std::string, int> r = {
        {"state", 0},  {"config", 1}, {"kernel", 1}, {"api", 1},  {"membership", 2},
        {"access", 2}, {"node", 3},   {"gate", 4},   {"sets", 4}, {"customer", 5},
        {"core", 6},   {"run", 7},    {"entry", 8},
    };
    return r;
}

// The faults of one daemon file's includes of other rooms, "where: what".
std::vector<std::string> check_room(const std::string& where, const std::string& room,
                                    std::string_view text) {
    std::vector<std::string> faults;
    const auto at = daemon_rooms().find(room);
    if (at == daemon_rooms().end())
        return {where + ": the daemon's folder " + room + " has no room in tests/tree"};
    for (const auto& [number, inc] : includes_of(text)) {
        if (inc.open != '"' || !inc.path.starts_with("daemon/")) continue;
        const auto rest = inc.path.substr(7);
        const auto slash = rest.find('/');
        const std::string to = slash == std::string::npos ? "" : rest.substr(0, slash);
        const auto to_at = daemon_rooms().find(to);
        const std::string here = where + ":" + std::to_string(number) + ": \"" + inc.path + "\"";
        if (to_at == daemon_rooms().end()) faults.push_back(here + ": not in a room of the daemon");
        else if (to != room && to_at->second >= at->second)
            faults.push_back(here + ": " + room + " may not include the daemon's " + to);
    }
    return faults;
}

TEST(Layers, TheDaemonsRoomsIncludeOnlyTheRoomsBelow) {
    EXPECT_EQ(check_room("f.cpp", "core", "#include \"daemon/gate/gate.hpp\"\n").size(), 0u);
    EXPECT_EQ(check_room("f.cpp", "gate", "#include \"daemon/core/status.hpp\"\n").size(), 1u);
    EXPECT_EQ(check_room("f.cpp", "config", "#include \"daemon/kernel/default_route.hpp\"\n").size(), 1u);
    EXPECT_EQ(check_room("f.cpp", "node", "#include \"daemon/loose.hpp\"\n").size(), 1u);

    const fs::path root = fs::path(QV_SOURCE_DIR) / "src" / "daemon";
    std::vector<std::string> faults;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (!it->is_regular_file() || !is_source(it->path())) continue;
        const fs::path rel = fs::relative(it->path(), root);
        const std::string where = "src/daemon/" + rel.string();
        if (rel.begin() == --rel.end()) {
            faults.push_back(where + ": a file outside the daemon's rooms");
            continue;
        }
        auto text = read_source(it->path());
        if (!text) continue;  // the layer test reports it
        auto more = check_room(where, rel.begin()->string(), *text);
        faults.insert(faults.end(), more.begin(), more.end());
    }
    std::sort(faults.begin(), faults.end());
    EXPECT_TRUE(faults.empty()) << joined(faults);
}

}  // namespace
