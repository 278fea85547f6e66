#pragma once
// Running a piece of a test in a child process: as another user than root (for the answers a
// system gives only to users without rights), or with limits that must not reach the test
// itself. The child's result is a text sent back through a pipe.

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/file.hpp"

namespace qv::cli::test {

enum class Who { same, other_user };

// The user "nobody" on Debian, which owns no file of a test.
inline constexpr uid_t kOtherUid = 65534;

// Runs `fn` in a forked child and returns the text it returned, or a text that says how the
// child ended when it did not return. As root, Who::other_user runs it as kOtherUid; a test run
// by another user runs it as that user.
template <class F>
std::string in_child(F fn, Who who = Who::same) {
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "no fork";
    if (pid == 0) {
        ::close(out[0]);
        if (who == Who::other_user && ::geteuid() == 0) {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 ||
                ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0)
                ::_exit(3);
        }
        const std::string text = fn();
        std::string_view rest = text;
        while (!rest.empty()) {
            const ssize_t n = ::write(out[1], rest.data(), rest.size());
            if (n <= 0) ::_exit(4);
            rest.remove_prefix(std::size_t(n));
        }
        ::_exit(0);
    }
    ::close(out[1]);
    std::string got;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, std::size_t(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        got += " (the child ended with status " + std::to_string(status) + ")";
    return got;
}

// A folder opened for a lock test of its own.
class OwnedDir {
public:
    explicit OwnedDir(const std::filesystem::path& dir)
        : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
    // Takes the exclusive lock if nobody holds it, without waiting.
    bool try_lock() { return ::flock(fd_.get(), LOCK_EX | LOCK_NB) == 0; }

private:
    OwnedFd fd_;
};

}  // namespace qv::cli::test
