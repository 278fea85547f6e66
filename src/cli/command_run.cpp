/*
 * Runs a child program through posix_spawnp with each of its outputs on a pipe, gathers both pipes
 * in one poll loop, then reaps the child and hands back its wait status with the captured bytes.
 * Reading comes before waiting because a child blocked on a full pipe would never exit. The text
 * functions at the end only prepare a command line or captured bytes for messages.
 */
#include "cli/command_run.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"

extern char** environ;

namespace qv::cli {
namespace {

// posix_spawn's attribute and file actions, released however the start ends.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// Reads both pipes as they fill, until both end; keeps at most kCaptureLimit of each.
qv::Status drain(OwnedFd& out_fd, OwnedFd& err_fd, std::string& out, std::string& err) {
    std::array<char, 65536> buf{};
    OwnedFd* fds[2] = {&out_fd, &err_fd};
    std::string* sinks[2] = {&out, &err};
    while (out_fd.get() >= 0 || err_fd.get() >= 0) {
        pollfd p[2];
        for (int k = 0; k < 2; ++k) p[k] = pollfd{fds[k]->get(), POLLIN, 0};  // a negative fd is skipped
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_os(errno));
        }
        for (int k = 0; k < 2; ++k) {
            // A hang-up sets revents though only POLLIN was asked for; the read then returns what
            // is left, or 0, which closes this end and lets the loop finish.
            if (p[k].fd < 0 || p[k].revents == 0) continue;
            const ssize_t n = ::read(p[k].fd, buf.data(), buf.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                fds[k]->close();
                continue;
            }
            std::string& sink = *sinks[k];
            // Cannot wrap, since a sink never grows past the limit: with 4,190,000 bytes held of
            // 4,194,304, a read of 65,536 keeps 4,304, and later reads append nothing.
            const std::size_t room = kCaptureLimit - sink.size();
            sink.append(buf.data(), std::min(room, std::size_t(n)));
        }
    }
    return {};
}

}  // namespace

// WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first.
bool CommandOutcome::succeeded() const { return WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

Result<CommandOutcome> command_run(const CommandLine& command) {
    if (command.empty()) return fail("an empty command");
    int out_pipe[2], err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_os(errno));
    OwnedFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return std::unexpected(Error::from_os(errno));
    OwnedFd err_read(err_pipe[0]), err_write(err_pipe[1]);

    SpawnSetup setup;
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&setup.attr, &all);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    // Without these flags posix_spawn ignores the two signal sets given above.
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    // The copies at 1 and 2 lose close-on-exec, so they survive the exec while the original pipe
    // ends close.
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
    // Ours are close-on-exec already; a library's descriptor may not be.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // The error number is the return value; errno is not used.
    if (int e = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attr, argv.data(), environ); e != 0)
        return std::unexpected(Error::from_os(e));
    // While this process holds a write end, the pipe never reaches its end and drain would never
    // return.
    out_write.close();
    err_write.close();

    CommandOutcome outcome;
    qv::Status drained = drain(out_read, err_read, outcome.out, outcome.err);
    for (OwnedFd* fd : {&out_read, &err_read})
        if (fd->get() >= 0) fd->close();  // a child still writing gets EPIPE, not a wait for ever
    // The child is waited for even when reading failed, so that it is never left a zombie.
    while (::waitpid(pid, &outcome.wait_status, 0) < 0)
        if (errno != EINTR) return std::unexpected(Error::from_os(errno));
    if (!drained) return std::unexpected(std::move(drained).error());
    return outcome;
}

std::string command_text(const CommandLine& command) {
    std::string out;
    for (const std::string& a : command) {
        // Tests the text, not the position, so an empty first element leaves no leading space.
        if (!out.empty()) out += ' ';
        out += a;
    }
    return escape_controls(out);
}

std::string command_output_text(const std::string& bytes) {
    // Trimming gives a view into the temporary escaped string, so the copy is made in the same
    // expression.
    return std::string(trim_unicode_space(escape_controls_but_lines(bytes)));
}

}  // namespace qv::cli
