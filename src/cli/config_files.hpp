#pragma once
// The daemon's configuration file as the tool reads and replaces it: the read with its reasons
// for the user, the copies kept beside it (".member", ".attached"), the installs through a
// ".new" file, the errors of a failed write, and the lock that makes one edit wait for another.
//
// Every file written here is new, created exclusively without following a link, fsynced, and
// renamed into place with the folder fsynced after it: a crash leaves the old text or the new
// one, never an empty or a half-written file. Owner and group are not copied: the new file
// belongs to whoever runs the command (root under sudo). A configuration path that is a link is
// replaced by a regular file with the bits of the link's target.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>

#include "base/error.hpp"
#include "base/file.hpp"
#include "cli/service/daemon_program.hpp"
#include "cli/tree.hpp"

namespace qv::cli {

// The most a configuration file may hold, as the daemon reads it.
inline constexpr std::size_t kConfigTextLimit = std::size_t(4) << 20;

// An exclusive lock on the folder of a configuration file, held while it lives. Every command
// that reads the file in order to replace it holds one from the read to its last rename, so a
// second run waits instead of replacing the first one's ".new" between its check and its rename.
// A run that is killed releases it with its descriptors.
class ConfigLock {
public:
    explicit ConfigLock(int fd) : fd_(fd) {}
    ConfigLock(ConfigLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ConfigLock& operator=(ConfigLock&&) = delete;
    ~ConfigLock() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    int fd_;
};

// Waits for the lock of `config`'s folder. A folder that cannot be opened gives the reasons of
// cli_config_read ("reading {}: {}"), since the file in it cannot be read either.
Result<ConfigLock> cli_config_lock(const std::filesystem::path& config);

// The whole file as UTF-8 text, or "reading {}: {}" with a reason the user can act on:
// administrator rights, a file given where none is, Kelvora not installed, or the system's text.
// `installed` is where an installed Kelvora keeps its configuration: whether that file is there
// tells a path given wrong from a computer without Kelvora.
Result<std::string> cli_config_read(const std::filesystem::path& config,
                                    const std::filesystem::path& installed = kDefaultConfigPath);

// The error of a configuration text that does not parse as TOML.
Error cli_config_error(Error parse_error);

// The path's bytes followed by the suffix's: "quorvanet.toml" and ".member" give
// "quorvanet.toml.member".
std::filesystem::path cli_path_with_suffix(const std::filesystem::path& path, std::string_view suffix);

// Writes `text` as the configuration path with `suffix` appended, with the configuration's
// permission bits, replacing an older copy only once the new one is whole. Returns the path
// written, or the system's error (nothing written when the configuration's metadata cannot be
// read).
Result<std::filesystem::path> cli_config_write_aside(const std::filesystem::path& config,
                                                     std::string_view suffix, std::string_view text);

// Replaces the configuration with `text` through the ".new" file, keeping its permission bits.
// Fails with the system's error of the step that failed, the configuration untouched and no
// ".new" file left; a configuration that does not exist fails before anything is written.
qv::Status cli_config_install(const std::filesystem::path& config, std::string_view text);
inline qv::Status cli_config_write_new(const std::filesystem::path& config, std::string_view text) {
    return cli_config_install(config, text);
}

// As cli_config_install, with the ".new" file checked by the daemon program before it replaces
// the configuration. Every failure comes as cli_config_write_error: "writing {}" over the
// system's error or the daemon program's refusal.
qv::Status cli_config_install_checked(const std::filesystem::path& config, std::string_view text,
                                      std::string_view description,
                                      const std::string& program = daemon_program_path());

// "writing {}{}" over `failure`: the path, then " (with sudo?)" when the system refused
// permission. The edits of one setting use this one.
Error cli_config_write_error(const std::filesystem::path& config, Error failure);
// The same with the hint " (with sudo, or as administrator?)": the commands that move a device
// between its network and the routers it attaches to.
Error cli_config_write_error_admin(const std::filesystem::path& config, Error failure);
inline Error config_write_error(const std::filesystem::path& config, Error failure) {
    return cli_config_write_error_admin(config, std::move(failure));
}

}  // namespace qv::cli
