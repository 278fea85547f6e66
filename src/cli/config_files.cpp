/*
 * Reads the configuration file and replaces it by writing a complete file beside it and renaming
 * that over the target. The functions that write do not take the folder's lock themselves: the
 * caller gets it from cli_config_lock and holds it from the read to the last rename. Each of them
 * first takes the permission bits of the present configuration, so replacing a file does not
 * change its mode. System errors are reworded with the path and, where permission was refused, a
 * hint about administrator rights.
 */
#include "cli/config_files.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/bytes.hpp"
#include "base/text.hpp"
#include "cli/service/daemon_program.hpp"
#include "cli/tree.hpp"

namespace qv::cli {
namespace {

bool permission_denied(int os_error) { return os_error == EACCES || os_error == EPERM; }

// Why the configuration cannot be read, in words that say what to do about it.
std::string read_reason(const Error& e, const std::filesystem::path& installed) {
    if (permission_denied(e.os_error()))
        return "Kelvora here runs for the whole computer, and its configuration is the administrator's: run "
               "the command with sudo (on Windows, in a terminal opened as administrator)";
    if (e.os_error() == ENOENT) {
        // A missing file has two explanations. If `installed` exists, the path given was wrong,
        // and the empty reason makes read_error word that case with the path; if stat fails, the
        // daemon is taken as not installed. When both paths are the same, the second case applies.
        struct stat st {};
        if (::stat(installed.c_str(), &st) == 0) return "";  // the caller names the path given
        return "the daemon writes it at its first start: is Kelvora installed?";
    }
    // The reader's own words after its "reading {}".
    std::string reason;
    // Skips the first entry of a longer chain, because read_error puts its own "reading {}" in
    // front; a single entry is kept, or the reason would be lost.
    for (std::size_t k = e.chain().size() > 1 ? 1 : 0; k < e.chain().size(); ++k) {
        if (!reason.empty()) reason += ": ";
        reason += e.chain()[k];
    }
    return reason;
}

Error read_error(const std::filesystem::path& config, const Error& e,
                 const std::filesystem::path& installed = kDefaultConfigPath) {
    std::string reason = read_reason(e, installed);
    if (reason.empty())
        reason = fmt::format(
            "Kelvora here runs for the whole computer, and its configuration is not at {}: give it with "
            "--config, or run the command as administrator (sudo)",
            path_text(config));
    // The system's code is carried into the new error, so callers can still test it after the text
    // is rebuilt.
    return Error(fmt::format("reading {}: {}", path_text(config), reason), e.os_error());
}

std::filesystem::path folder_of(const std::filesystem::path& config) {
    // A bare file name has an empty parent path, which open() would refuse, so "." stands for the
    // current folder.
    return config.has_parent_path() ? config.parent_path() : std::filesystem::path(".");
}

// The permission bits the file at `config` has (through a link, the target's).
Result<mode_t> permission_bits(const std::filesystem::path& config) {
    struct stat st {};
    if (::stat(config.c_str(), &st) != 0) return std::unexpected(Error::from_os(errno));
    // Drops the file type and keeps the mode with the set-id and sticky bits: 0100640 becomes
    // 0640.
    return st.st_mode & 07777;
}

// Writes `text` fresh as `temporary` and renames it over `target`; no temporary is left behind.
qv::Status replace_through(const std::filesystem::path& temporary, const std::filesystem::path& target,
                           std::string_view text, mode_t bits) {
    QV_TRY_VOID(write_file_fresh(temporary, as_bytes(text), bits));
    if (auto s = rename_synced(temporary, target); !s) {
        ::unlink(temporary.c_str());
        // The failure was stored before the unlink, so whatever the unlink does to errno cannot
        // change what is reported.
        return s;
    }
    return {};
}

Error write_error(const std::filesystem::path& config, Error failure, std::string_view hint) {
    // Read before `failure` is moved into the context below.
    const bool denied = permission_denied(failure.os_error());
    return std::move(failure).context(fmt::format("writing {}{}", path_text(config), denied ? hint : ""));
}

}  // namespace

Result<ConfigLock> cli_config_lock(const std::filesystem::path& config) {
    const std::filesystem::path folder = folder_of(config);
    // The folder is locked, not the file: each install renames a new inode into place, so a lock
    // on the old file would no longer keep out a run that opens the new one. Close-on-exec matters
    // too, as a child inheriting the descriptor would keep the lock held.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(read_error(config, Error::from_os(errno)));
    OwnedFd held(fd);
    while (::flock(fd, LOCK_EX) != 0)
        if (errno != EINTR)
            return std::unexpected(Error::from_os(errno, fmt::format("locking {}", path_text(folder))));
    // Ownership passes to the ConfigLock; without the release, `held` would close the descriptor
    // here and drop the lock.
    return ConfigLock(held.release());
}

Result<std::string> cli_config_read(const std::filesystem::path& config,
                                    const std::filesystem::path& installed) {
    auto text = read_text_file(config, kConfigTextLimit);
    if (!text) return std::unexpected(read_error(config, text.error(), installed));
    return text;
}

Error cli_config_error(Error parse_error) { return std::move(parse_error).context("the configuration"); }

std::filesystem::path cli_path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
    std::filesystem::path out = path;
    out += std::string(suffix);
    return out;
}

Result<std::filesystem::path> cli_config_write_aside(const std::filesystem::path& config,
                                                     std::string_view suffix, std::string_view text) {
    QV_TRY(const mode_t bits, permission_bits(config));
    const std::filesystem::path aside = cli_path_with_suffix(config, suffix);
    // An older copy stays whole until the new one replaces it: it may be the only copy of a
    // configuration the device goes back to.
    QV_TRY_VOID(replace_through(cli_path_with_suffix(aside, ".tmp"), aside, text, bits));
    return aside;
}

qv::Status cli_config_install(const std::filesystem::path& config, std::string_view text) {
    QV_TRY(const mode_t bits, permission_bits(config));
    // The ".new" file lies in the configuration's own folder, as rename cannot cross file systems.
    return replace_through(cli_path_with_suffix(config, ".new"), config, text, bits);
}

qv::Status cli_config_install_checked(const std::filesystem::path& config, std::string_view text,
                                      std::string_view description, const std::string& program) {
    // The lambda gathers the early returns of the QV_TRY steps, so one place below adds the
    // "writing {}" context to each failure.
    qv::Status done = [&]() -> qv::Status {
        QV_TRY(const mode_t bits, permission_bits(config));
        const std::filesystem::path fresh = cli_path_with_suffix(config, ".new");
        QV_TRY_VOID(write_file_fresh(fresh, as_bytes(text), bits));
        // The daemon program judges the very file that is then renamed: nobody else writes it
        // while the caller holds the folder's lock.
        qv::Status checked = daemon_program_check_config(fresh, description, program);
        if (checked) checked = rename_synced(fresh, config);
        // Reached by a refused check and by a failed rename alike; in both cases the
        // configuration's new text is discarded.
        if (!checked) ::unlink(fresh.c_str());
        return checked;
    }();
    if (!done) return std::unexpected(cli_config_write_error(config, std::move(done).error()));
    return {};
}

Error cli_config_write_error(const std::filesystem::path& config, Error failure) {
    // The hint shows only for EACCES or EPERM; a full disk, for example, gives "writing {}"
    // without it.
    return write_error(config, std::move(failure), " (with sudo?)");
}

Error cli_config_write_error_admin(const std::filesystem::path& config, Error failure) {
    return write_error(config, std::move(failure), " (with sudo, or as administrator?)");
}

}  // namespace qv::cli
