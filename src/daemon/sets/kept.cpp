#include "daemon/sets/kept.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "control/prefix_set.hpp"
#include "control/rules.hpp"
#include "crypto/blake3.hpp"
#include "daemon/sets/ask.hpp"

namespace qv::daemon::sets {
namespace {

constexpr std::string_view kTarget = "quorvanetd::blobs";

// The names in the open folder `fd`, in listing order; none when it cannot be listed.
std::optional<std::vector<std::string>> list_names(int fd) {
    const int dup = ::dup(fd);
    if (dup < 0) return std::nullopt;
    DIR* d = ::fdopendir(dup);
    if (!d) {
        ::close(dup);
        return std::nullopt;
    }
    std::vector<std::string> out;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        out.emplace_back(name);
    }
    ::closedir(d);
    return out;
}

int open_folder(const std::filesystem::path& dir) {
    return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// A kept file's bytes: a regular file, opened in the folder without following a link or
// blocking, of at most a set's bound.
Result<std::string> read_kept(int dir_fd, const std::string& name) {
    OwnedFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ELOOP) return fail("a symbolic link");
        return std::unexpected(Error::from_os(errno, "opening it"));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error::from_os(errno, "reading it"));
    if (!S_ISREG(st.st_mode)) return fail("not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > kSetSizeBound)
        return fail("{} bytes, more than a set's canonical form can be ({})", st.st_size, kSetSizeBound);
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t at = 0;
    for (;;) {
        // One byte more than the size said, to see a file that grew since.
        if (at == out.size()) {
            if (out.size() > kSetSizeBound) return fail("more than a set's canonical form can be");
            out.resize(out.size() + 1);
        }
        const ssize_t n = ::read(fd.get(), out.data() + at, out.size() - at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::from_os(errno, "reading it"));
        }
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    out.resize(at);
    if (out.size() > kSetSizeBound) return fail("more than a set's canonical form can be");
    return out;
}

// The prefixes of bytes that are exactly a canonical text, read line by line: each line the
// text form of a prefix without host bits, above the line before it. None for anything else.
// Reading so is cheaper than a set file's parse (no trimming, sorting or hashing), and a kept or
// fetched text is canonical but for a fault.
std::optional<std::vector<IpPrefix>> canonical_lines(std::string_view bytes) {
    std::vector<IpPrefix> out;
    out.reserve(bytes.size() / 12);
    while (!bytes.empty()) {
        const std::size_t eol = bytes.find('\n');
        if (eol == std::string_view::npos) return std::nullopt;
        const std::string_view line = bytes.substr(0, eol);
        bytes.remove_prefix(eol + 1);
        const auto p = IpPrefix::parse(line);
        if (!p || p->has_host_bits() || p->len() == 0 || out.size() == control::max_set_prefixes)
            return std::nullopt;
        if (!out.empty() && !(out.back() < *p)) return std::nullopt;
        std::array<char, IpPrefix::text_max> text;             // no string per line
        if (p->write_text(text) != line) return std::nullopt;  // "010.0.0.0/8", an uncompressed IPv6 …
        out.push_back(*p);
    }
    return out;
}

}  // namespace

Result<control::PrefixSet> set_text_parse_hashed(std::string_view bytes, const control::SetHash& expected) {
    // The bytes hash to `expected`, and are its canonical text: the hash is theirs.
    if (auto lines = canonical_lines(bytes))
        return control::PrefixSet{SharedList<IpPrefix>(std::move(*lines)), expected};
    // Otherwise the set file's parse says what is wrong.
    if (!is_utf8(bytes)) return fail("not text");
    auto parsed = control::prefix_set_parse(bytes);
    if (!parsed) return fail(parsed.error().to_string());
    if (parsed->hash != expected) return fail("not a set's canonical form");
    return std::move(*parsed);
}

std::optional<std::string> kept_file_name(std::string_view set, const control::SetHash& hash) {
    if (!control::is_dns_label(set)) return std::nullopt;
    return fmt::format("{}.{}", set, control::hash_to_hex(hash));
}

std::optional<std::pair<std::string, control::SetHash>> kept_file_name_split(std::string_view file) {
    if (!is_utf8(file)) return std::nullopt;
    const auto dot = file.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view name = file.substr(0, dot);
    if (!control::is_dns_label(name)) return std::nullopt;
    auto hash = control::set_hash_parse(file.substr(dot + 1));
    if (!hash) return std::nullopt;
    return std::pair{std::string(name), *hash};
}

std::vector<access::Set> sets_read_back(const std::filesystem::path& dir) {
    std::vector<access::Set> out;
    OwnedFd dir_fd(open_folder(dir));
    if (dir_fd.get() < 0) return out;
    auto names = list_names(dir_fd.get());
    if (!names) return out;
    for (const auto& file : *names) {
        auto split = kept_file_name_split(file);
        if (!split) continue;
        const auto path = dir / file;
        auto ignore = [&](const std::string& why) {
            log::warn(kTarget, fmt::format("ignoring a set kept before: {}", why),
                      {log::field("path", path_text(path))});
        };
        auto bytes = read_kept(dir_fd.get(), file);
        if (!bytes) {
            ignore(bytes.error().joined());
            continue;
        }
        // The hash first: it is cheaper than the parse, and a file that fails it is never parsed,
        // so nothing of what someone planted reaches the log.
        const ByteView view(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
        if (crypto::blake3(view) != split->second) {
            ignore("not a set's canonical form");
            continue;
        }
        auto parsed = set_text_parse_hashed(*bytes, split->second);
        if (!parsed) {
            // A parse error would quote the line: only "not text" is said as it is.
            ignore(is_utf8(*bytes) ? "not a set's canonical form" : "not text");
            continue;
        }
        out.push_back(access::Set{split->first, std::move(parsed->prefixes), parsed->hash});
    }
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return out;
}

Status sets_keep_file(const std::filesystem::path& dir, const access::Set& set, std::string_view text) {
    auto name = kept_file_name(set.name, set.hash);
    if (!name) return fail("the set name is not a DNS label");
    if (auto made = make_dirs(dir, 0755); !made)
        return std::unexpected(std::move(made).error().context(fmt::format("making {}", path_text(dir))));
    const auto temporary = dir / (set.name + ".partial");
    const ByteView bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    return write_file_atomic(dir / *name, bytes, 0644, temporary);
}

std::size_t sets_remove_kept(const std::filesystem::path& dir,
                             const std::function<bool(const std::string&, const control::SetHash&)>& drop) {
    OwnedFd dir_fd(open_folder(dir));
    if (dir_fd.get() < 0) return 0;
    auto names = list_names(dir_fd.get());
    if (!names) return 0;
    std::size_t removed = 0;
    for (const auto& file : *names) {
        auto split = kept_file_name_split(file);
        if (!split || !drop(split->first, split->second)) continue;
        if (::unlinkat(dir_fd.get(), file.c_str(), 0) != 0) {
            log::warn(kTarget, fmt::format("cannot remove a kept set: {}", Error::from_os(errno).joined()),
                      {log::field("path", path_text(dir / file))});
            continue;
        }
        ++removed;
    }
    return removed;
}

}  // namespace qv::daemon::sets
