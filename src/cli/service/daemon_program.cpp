/*
 * Locates the daemon program that belongs to the running tool and runs it as a child process. The
 * tool's own path supplies the folders to search, and where that gives nothing the bare name is
 * left to PATH. A run reports only a failure to start as an error; judging the exit status is left
 * to the caller, as the configuration check does.
 */
#include "cli/service/daemon_program.hpp"

#include <climits>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/text.hpp"

namespace qv::cli {
namespace {

constexpr std::string_view kDaemonProgram = "quorvanetd";

bool something_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::string daemon_program_path_for(const std::filesystem::path& own_executable) {
    if (!own_executable.has_parent_path()) return std::string(kDaemonProgram);
    const std::filesystem::path folder = own_executable.parent_path();
    std::vector<std::filesystem::path> places = {folder / kDaemonProgram};
    // For /usr/bin/quorvanet the places are /usr/bin/quorvanetd, then /usr/sbin/quorvanetd; the
    // first that exists wins.
    if (folder.has_parent_path()) places.push_back(folder.parent_path() / "sbin" / kDaemonProgram);
    for (const auto& p : places)
        if (something_at(p)) return utf8_lossy(p.native());
    return std::string(kDaemonProgram);
}

std::string daemon_program_path() {
    char own[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", own, sizeof own);
    // readlink adds no terminating zero and cuts a long path silently, so a completely filled
    // buffer counts as unreadable and n serves as the length.
    if (n <= 0 || std::size_t(n) >= sizeof own) return std::string(kDaemonProgram);
    return daemon_program_path_for(std::filesystem::path(std::string(own, std::size_t(n))));
}

Result<CommandOutcome> daemon_program_run(const std::vector<std::string>& args, const std::string& program) {
    CommandLine command = {program};
    command.insert(command.end(), args.begin(), args.end());
    auto ran = command_run(command);
    if (!ran) return fail("running {}: {}", escape_controls(command.front()), ran.error().joined());
    return ran;
}

qv::Status daemon_program_check_config(const std::filesystem::path& file, std::string_view description,
                                       const std::string& program) {
    QV_TRY(const CommandOutcome ran, daemon_program_run({"check", file.string()}, program));
    if (!ran.succeeded()) return fail("quorvanetd refuses {}: {}", description, command_output_text(ran.err));
    return {};
}

}  // namespace qv::cli
