/*
 * Connects the router to the Linux host: it checks interface names, reads and writes small files,
 * reads interface facts from sysfs, and writes and loads the NAT rules. The ruleset is plain text
 * built by one function and fed by another to an nft child process, whose standard error becomes
 * the error message. Names go into sysfs paths and into the quoted strings of the ruleset, which
 * is why the name check is strict.
 */
#include "router/system.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/text.hpp"

extern char** environ;

namespace qv::router {

namespace {

// strchr also finds the terminating zero of its list, so NUL bytes at either end are trimmed too.
std::string_view trim(std::string_view s) {
    while (!s.empty() && std::strchr(" \t\r\n\f\v", s.front())) s.remove_prefix(1);
    while (!s.empty() && std::strchr(" \t\r\n\f\v", s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

Status check_interface_name(std::string_view name) {
    // Linux keeps names in 16 bytes with the final zero, hence 15. "." and ".." would name other
    // directories once joined to a sysfs path.
    bool ok = !name.empty() && name.size() <= 15 && name != "." && name != "..";
    // As unsigned char, bytes from 0x80 up stay above 0x20 and pass; as a signed char they would
    // be negative and be refused.
    for (unsigned char c : name)
        if (c <= 0x20 || c == 0x7f || c == '/' || c == ':' || c == '"') ok = false;
    if (!ok)
        return fail(
            "\"{}\" is not an interface name: 1 to 15 bytes without '/', ':', '\"', spaces or control "
            "characters",
            escape_controls(name));
    return {};
}

Result<std::string> read_small(const std::filesystem::path& path) {
    QV_TRY(auto text, read_file(path, 4096, FileKinds::regular));
    return std::string(trim(text));
}

Status write_small(const std::filesystem::path& path, std::string_view text) {
    // The file is emptied on opening, so a failure after this can leave it empty or cut short.
    OwnedFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (fd.get() < 0) return fail_os(errno, fmt::format("writing {}", path.string()));
    const auto n = ::write(fd.get(), text.data(), text.size());
    if (n < 0) return fail_os(errno, fmt::format("writing {}", path.string()));
    // Not continued with a second write: a kernel setting takes each write as a value of its own,
    // so the rest would be read as another value.
    if (std::size_t(n) != text.size()) return fail("writing {}: a short write", path.string());
    // Closed by hand because some write errors show only at close, and a destructor could not
    // report them.
    if (fd.close() != 0) return fail_os(errno, fmt::format("writing {}", path.string()));
    return {};
}

Result<std::uint32_t> sysfs_read_ifindex(const std::filesystem::path& sysfs, const std::string& name) {
    QV_TRY_VOID(check_interface_name(name));
    auto text = read_file(sysfs / name / "ifindex", 4096, FileKinds::regular);
    if (!text) return std::unexpected(std::move(text).error());
    std::string_view t = trim(*text);
    if (t.starts_with('+')) t.remove_prefix(1);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Refuses an empty file, text after the digits and a number too large for 32 bits.
    if (t.empty() || ec != std::errc() || p != t.data() + t.size())
        return fail("{}: no index in sysfs", name);
    return v;
}

Result<Mac> sysfs_read_mac(const std::filesystem::path& sysfs, const std::string& name) {
    QV_TRY_VOID(check_interface_name(name));
    QV_TRY(auto text, read_file(sysfs / name / "address", 4096, FileKinds::regular));
    std::string_view s = trim(text);
    Mac m{};
    for (std::size_t i = 0; i < m.size(); ++i) {
        const auto colon = s.find(':');
        const auto octet_text = s.substr(0, colon);
        auto [p, ec] = std::from_chars(octet_text.data(), octet_text.data() + octet_text.size(), m[i], 16);
        // Every octet must be hexadecimal to its end, and the first five must be followed by a
        // colon, so a shorter address is refused.
        if (octet_text.empty() || ec != std::errc() || p != octet_text.data() + octet_text.size() ||
            (colon == std::string_view::npos && i + 1 < m.size()))
            return fail("{}: no MAC address in sysfs", name);
        if (colon != std::string_view::npos) s.remove_prefix(colon + 1);
    }
    return m;
}

bool sysfs_has_carrier(const std::filesystem::path& sysfs, const std::string& name) {
    auto t = read_small(sysfs / name / "carrier");
    // A failed read counts as no carrier; Linux refuses to read this file while the interface is
    // down.
    return t && *t == "1";
}

// The names must have passed check_interface_name, as they are put between quotes without
// escaping.
std::string nat_ruleset(std::string_view lan, std::string_view subnet, std::string_view uplink) {
    // Declaring the table first makes the delete succeed when there was none. nft loads a file as
    // one transaction, so a refused ruleset leaves the old table in force. In the forward chain
    // the accept for replies must stand before the drop of everything else from the uplink. The
    // placeholders follow the argument list, not the parameters: {1} is the uplink and {2} the
    // LAN.
    return fmt::format(
        "table inet {0}\n"
        "delete table inet {0}\n"
        "table inet {0} {{\n"
        "  chain forward {{\n"
        "    type filter hook forward priority filter; policy accept;\n"
        "    iifname \"{1}\" ct state established,related accept\n"
        "    iifname \"{1}\" drop\n"
        "    iifname \"{2}\" ip saddr != {3} drop\n"
        "  }}\n"
        "  chain postrouting {{\n"
        "    type nat hook postrouting priority srcnat; policy accept;\n"
        "    ip saddr {3} oifname \"{1}\" masquerade\n"
        "  }}\n"
        "}}\n",
        kNatTable, uplink, lan, subnet);
}

Status apply_nft_ruleset(std::string_view ruleset) {
    // Its input is a socket, written with MSG_NOSIGNAL: an nft that exits before reading all of
    // it makes the write fail with EPIPE instead of raising SIGPIPE in the daemon.
    int in[2], err[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return fail_os(errno, "nft");
    if (::pipe2(err, O_CLOEXEC) != 0) {
        // Saved because the two closes may change errno.
        const int e = errno;
        ::close(in[0]);
        ::close(in[1]);
        return fail_os(e, "nft");
    }
    OwnedFd in_r(in[0]), in_w(in[1]), err_r(err[0]), err_w(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The duplicates made here stay open in the child, while the original descriptors close at
    // exec through their CLOEXEC flag.
    posix_spawn_file_actions_adddup2(&actions, in_r.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, err_w.get(), 2);
    // The child starts with the default disposition of SIGPIPE, whatever the daemon set.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t def;
    sigemptyset(&def);
    sigaddset(&def, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &def);
    // Without this flag the set of signals given above would be ignored.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    char arg0[] = "nft", arg1[] = "-f", arg2[] = "-";
    char* argv[] = {arg0, arg1, arg2, nullptr};
    pid_t pid = 0;
    const int rc = ::posix_spawnp(&pid, "nft", &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // posix_spawnp returns its error number and does not promise to set errno.
    if (rc != 0) return fail_os(rc, "starting nft");
    // The parent must give up the child's ends: while it held `err_w`, the read of standard error
    // would never see its end, and while it held `in_r`, writing to an nft that has exited would
    // not fail.
    in_r.close();
    err_w.close();
    // Write the input and collect standard error together, so that neither fills while the
    // other is waited on.
    std::string errors;
    std::optional<Error> write_error;
    std::size_t written = 0;
    bool writing = true, reading = true;
    while (writing || reading) {
        // poll skips a descriptor of -1, so a finished direction no longer wakes the loop.
        pollfd fds[2] = {{writing ? in_w.get() : -1, POLLOUT, 0}, {reading ? err_r.get() : -1, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            write_error = Error::from_os(errno, "nft");
            break;
        }
        if (writing && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const auto n =
                ::send(in_w.get(), ruleset.data() + written, ruleset.size() - written, MSG_NOSIGNAL);
            if (n < 0 && errno != EINTR && errno != EAGAIN) {
                write_error = Error::from_os(errno, "writing to nft");
                writing = false;
                in_w.close();
            } else if (n == 0) {
                // A ruleset of zero bytes ends here as well, as an error.
                write_error = Error("failed to write whole buffer");
                writing = false;
                in_w.close();
            } else if (n > 0) {
                written += std::size_t(n);
                // Closing the socket is what tells nft that its input is complete.
                if (written == ruleset.size()) {
                    writing = false;
                    in_w.close();
                }
            }
        }
        if (reading && (fds[1].revents & (POLLIN | POLLERR | POLLHUP))) {
            char buf[4096];
            const auto n = ::read(err_r.get(), buf, sizeof buf);
            if (n > 0) {
                // Beyond the limit the output is still read but dropped, so that nft does not
                // block on a full pipe.
                if (errors.size() < 65536) errors.append(buf, std::size_t(n));
            } else if (n == 0 || errno != EINTR) {
                reading = false;
            }
        }
    }
    // After a failed poll the input is still open; nft would wait for more of it and the waitpid
    // below would not return.
    if (in_w.get() >= 0) in_w.close();
    // Always reaped, whatever went wrong above: no zombie is left behind.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // An exit status of 0 is not enough: after a write error nft may have seen only part of the
    // rules.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && !write_error) return {};
    // nft's own message goes before a write error, since an nft that stops early on a bad rule
    // also causes a broken pipe, which says less.
    if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        return fail("nft: {}", escape_controls(trim(utf8_lossy(errors))));
    return std::unexpected(std::move(*write_error));
}

std::string subnet_text(const IpPrefix& address) {
    const std::uint32_t net = address.addr().v4_u32() & prefix_mask(address.len());
    return fmt::format("{}/{}", IpAddr::v4(net).to_string(), address.len());
}

IpAddr broadcast_of(const IpAddr& a, unsigned prefix) {
    return IpAddr::v4(a.v4_u32() | ~prefix_mask(prefix));
}

}  // namespace qv::router
