#pragma once
// A program of this build at a path that the other user of the tests (child.hpp's kOtherUid) can
// run. A clone under a private folder (a 0700 home, a `mktemp -d` folder) holds a build nobody else
// may enter, and a test that runs the daemon program as that user would then fail for a reason of
// the checkout's, not of the code. Such a program is linked (or, across file systems, copied) into
// a 0755 folder under /tmp, which lives as long as the test process.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

namespace qv::cli::test {

// Whether a user with `uid` and `gid` and no other groups may pass through `dir` (or run a file).
inline bool lets_through(const struct stat& st, uid_t uid, gid_t gid) {
    if (st.st_uid == uid) return (st.st_mode & S_IXUSR) != 0;
    if (st.st_gid == gid) return (st.st_mode & S_IXGRP) != 0;
    return (st.st_mode & S_IXOTH) != 0;
}

inline bool runnable_by(const std::filesystem::path& program, uid_t uid, gid_t gid) {
    const std::filesystem::path absolute = std::filesystem::absolute(program);
    struct stat st {};
    for (std::filesystem::path p = absolute;; p = p.parent_path()) {
        if (::stat(p.c_str(), &st) != 0 || !lets_through(st, uid, gid)) return false;
        if (p == p.root_path()) return true;
    }
}

class ReachableCopies {
public:
    ~ReachableCopies() {
        if (dir_.empty()) return;
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string of(const std::string& program, uid_t uid, gid_t gid) {
        if (runnable_by(program, uid, gid)) return program;
        if (dir_.empty()) {
            std::string tmpl = "/tmp/qv-programs-XXXXXX";
            if (::mkdtemp(tmpl.data()) == nullptr) return program;
            dir_ = tmpl;
            ::chmod(dir_.c_str(), 0755);
        }
        const std::filesystem::path there = dir_ / std::filesystem::path(program).filename();
        std::error_code ec;
        if (!std::filesystem::exists(there, ec)) {
            struct stat st {};
            const bool file_lets_through = ::stat(program.c_str(), &st) == 0 && lets_through(st, uid, gid);
            if (file_lets_through) std::filesystem::create_hard_link(program, there, ec);
            if (!file_lets_through || ec) {
                ec.clear();
                std::filesystem::copy_file(program, there, ec);
                if (ec) return program;
                ::chmod(there.c_str(), 0755);
            }
        }
        return there.string();
    }

private:
    std::filesystem::path dir_;
};

// `program` itself when the user `uid` may run it where it is, else its link or copy under /tmp.
inline std::string reachable_program(const std::string& program, uid_t uid, gid_t gid) {
    static ReachableCopies copies;
    return copies.of(program, uid, gid);
}

}  // namespace qv::cli::test
