#pragma once
// What the tests of the configuration commands (exit, attach) share: a configuration folder of
// their own, the real daemon program of this build for `check` and `put-aside`, the real tool
// run whole (for the owner tools that make chains and tickets, and under strace), and a
// networks folder with a network whose ticket a test attaches with.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/hex.hpp"
#include "cli/dispatch.hpp"
#include "cli/service/daemon_program.hpp"
#include "cli/support/child.hpp"
#include "cli/support/reachable_program.hpp"
#include "cli/support/temp_dir.hpp"
#include "crypto/ed25519.hpp"

extern char** environ;

namespace qv::cli::test {

namespace fs = std::filesystem;

inline std::string slurp_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return "(missing)";
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

struct ProgramRun {
    int status = -1;  // the exit status, or 128 + the signal
    std::string out;
    std::string err;
};

inline std::string drain_fd(int fd) {
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, std::size_t(n));
    ::close(fd);
    return s;
}

// Runs `argv` (argv[0] an absolute path) with this process's environment, its outputs read.
inline ProgramRun run_program(std::vector<std::string> argv) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    ProgramRun r;
    if (spawned != 0) {
        ::close(out[0]);
        ::close(err[0]);
        r.err = "cannot run " + argv[0];
        return r;
    }
    // Both pipes are read to their ends; a child writes little, so one after the other is enough.
    r.out = drain_fd(out[0]);
    r.err = drain_fd(err[0]);
    int ws = 0;
    ::waitpid(pid, &ws, 0);
    r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
    return r;
}

// Reachable by the other user, who runs them in the tests of rights.
inline const std::string kDaemonProgram = reachable_program(QUORVANETD_PATH, kOtherUid, kOtherUid);
inline const std::string kTool = reachable_program(QUORVANET_PATH, kOtherUid, kOtherUid);

// The owner tools, offline, on a networks folder of the test's.
inline ProgramRun owner(const fs::path& networks, std::vector<std::string> args) {
    std::vector<std::string> argv = {kTool, "network", "--offline", "--dir", networks.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
}

inline std::string new_node_hex() { return to_hex(crypto::SecretKey::generate().public_key()); }

// `quorvanetd check FILE` of this build: "ok" or its refusal.
inline std::string daemon_check(const fs::path& file) {
    auto s = daemon_program_check_config(file, "the file", kDaemonProgram);
    return s ? "ok" : s.error().joined();
}

// A configuration folder, and the tool's commands run in this process as the dispatch runs them.
class ConfigLab {
public:
    TempDir temp{"qv-config"};
    fs::path etc = temp.path() / "etc";
    fs::path config = etc / "quorvanet.toml";
    bool made = fs::create_directories(etc);

    struct Ran {
        std::string out;
        std::string outcome;  // "ok" or the error as the tool prints it after "quorvanet: "
    };
    Ran run(const fs::path& socket, CliCommand command, const std::string& daemon_program = kDaemonProgram) {
        Ran r;
        CliRuntime rt;
        rt.out = ViewOutput::into(r.out);
        rt.err = [](std::string_view) {};
        rt.sleep = [](std::chrono::milliseconds) {};
        rt.daemon_program = daemon_program;
        const qv::Status done = run_command(Cli{socket, false, std::move(command)}, rt);
        r.outcome = done ? "ok" : done.error().joined();
        return r;
    }
    // Replaces CONFIG in a text by the configuration's path.
    std::string fill(std::string t) const {
        const std::string value = config.string();
        for (auto at = t.find("CONFIG"); at != std::string::npos; at = t.find("CONFIG", at + value.size()))
            t.replace(at, 6, value);
        return t;
    }
};

}  // namespace qv::cli::test
