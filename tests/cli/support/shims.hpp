#pragma once
// Stand-ins for the programs the tool runs (systemctl, quorvanetd), as shell scripts in a
// temporary folder that is the whole of PATH while the object lives: a program a test did not
// write is not found, so no test can reach the computer's real systemctl. Each script first
// appends its name, its number of arguments and its arguments to a log the test reads.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/support/temp_dir.hpp"

namespace qv::cli::test {

class ProgramShims {
public:
    ProgramShims() {
        // Others may run the scripts and log: a test runs some of them as another user.
        { std::ofstream touch(log_path()); }
        ::chmod(log_path().c_str(), 0666);
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        ::setenv("PATH", dir_.c_str(), 1);
    }
    ~ProgramShims() {
        if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
        else ::unsetenv("PATH");
    }
    ProgramShims(const ProgramShims&) = delete;
    ProgramShims& operator=(const ProgramShims&) = delete;

    // A script run by /bin/sh; `body` uses absolute paths for programs other than builtins.
    std::filesystem::path add(const std::string& name, const std::string& body) {
        const std::filesystem::path p = dir_ / name;
        std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $# $*\" >> '" << log_path().string() << "'\n"
                         << body << "\n";
        ::chmod(p.c_str(), 0755);
        return p;
    }

    // One line per run, as "name N args".
    std::vector<std::string> calls() const {
        std::ifstream in(log_path());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path log_path() const { return dir_ / "calls.log"; }

private:
    TempDir temp_{"qv-shims"};
    std::filesystem::path dir_ = temp_.path();
    std::optional<std::string> old_path_;
};

}  // namespace qv::cli::test
