#pragma once
// A subcommand's standard output. What a subcommand prints is its result, so a write that fails
// (a full disk, a closed descriptor, a reader gone) is the subcommand's failure, not a success
// with nothing said.

#include <string_view>

#include "base/error.hpp"

namespace qv::daemon {

class Output {
public:
    explicit Output(int fd) : fd_(fd) {}
    // Writes `text` whole; fails with "writing to standard output" over the system's error.
    Status write(std::string_view text) const;

private:
    int fd_;
};

// Opens /dev/null on each of the descriptors 0 to 2 that is closed, so that no file the program
// opens later takes one of their numbers (a lock file that is written to as standard output).
// Returns whether standard output was open.
bool standard_descriptors_guard();

}  // namespace qv::daemon
