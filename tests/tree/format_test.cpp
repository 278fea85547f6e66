// The sources are laid out as .clang-format says, so that no change wraps lines by hand.

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

// POSIX leaves this declaration to the program. run() passes it on, so a child sees the same
// environment as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    // The status stays -1 when the pipe or the spawn fails, or when a signal ends the child.
    std::string output;  // stdout and stderr, the first 64 KiB
};

// Runs a program with its arguments (no shell) and collects what it prints.
Outcome run(const std::vector<std::string>& argv) {
    Outcome r;
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    ::posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    // These pointers borrow the strings of `argv`, which must outlive the spawn. The list ends in
    // a null pointer, as exec requires.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    // Looks the program up in PATH. A failure comes back as the return value, not in errno, hence
    // strerror(spawned) below.
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    char buf[4096];
    ssize_t n;
    // Reading ends only when no write end is left open, so the parent has closed its own first.
    // Past the bound the loop still drains the pipe: a child blocked on a full pipe would never
    // exit, and waitpid would hang.
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0)
        if (r.output.size() < (64u << 10)) r.output.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    if (spawned != 0) {
        r.output = argv[0] + ": " + std::strerror(spawned);
        return r;
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) == pid && WIFEXITED(status)) r.status = WEXITSTATUS(status);
    return r;
}

// Sorted, because directory iteration has no fixed order. A top folder that does not exist is
// skipped.
std::vector<std::string> sources() {
    std::vector<std::string> out;
    for (const char* top : {"src", "tests", "bench", "fuzz"}) {
        const fs::path root = fs::path(QV_SOURCE_DIR) / top;
        if (!fs::is_directory(root)) continue;
        for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
             ++it) {
            const auto ext = it->path().extension();
            if (it->is_regular_file() && !it->is_symlink() && (ext == ".cpp" || ext == ".hpp"))
                out.push_back(it->path().string());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST(Format, SourcesAreLaidOutAsClangFormatSays) {
    ASSERT_TRUE(fs::is_regular_file(fs::path(QV_SOURCE_DIR) / ".clang-format"));
    // Run first, so that a missing tool is told apart from a badly laid out file.
    const Outcome version = run({"clang-format", "--version"});
    ASSERT_EQ(version.status, 0) << "clang-format is needed (scripts/bootstrap installs it): "
                                 << version.output;
    const auto files = sources();
    ASSERT_FALSE(files.empty());
    std::vector<std::string> argv{"clang-format", "--dry-run", "-Werror", "--style=file"};
    argv.insert(argv.end(), files.begin(), files.end());
    const Outcome r = run(argv);
    EXPECT_EQ(r.status, 0) << version.output << "apply it with: clang-format -i <file>\n" << r.output;
}

}  // namespace
