#pragma once
// The folder of kept sets in the state directory ("sets"): one file per set fetched, named
// "{set}.{hash}" (64 lowercase hexadecimal digits) and holding exactly the set's canonical text,
// written through "{set}.partial" and one rename. At the next start the folder is read back.
//
// Anyone who can write the folder can plant files in it, and a root daemon reads them: the
// read-back opens only regular files, never through a symlink and without blocking on a FIFO,
// reads at most what a set can be, and logs a bad file's path with a fixed reason, never its
// content. Set names come from the chain and are DNS labels; nothing else ever becomes a path.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "control/prefix_set.hpp"
#include "control/types.hpp"
#include "daemon/access/router.hpp"

namespace qv::daemon::sets {

// "{set}.{hash}"; none when the name is not a DNS label.
std::optional<std::string> kept_file_name(std::string_view set, const control::SetHash& hash);
// The set name and hash of a kept file's name; none for any other name (".partial" among them).
std::optional<std::pair<std::string, control::SetHash>> kept_file_name_split(std::string_view file);

// set_text_parse for bytes whose BLAKE3 is already known to be `expected`: when the parsed set's
// hash is `expected` too, its canonical text hashes like the bytes, so it is the bytes, and the
// text need not be built again to compare. Same errors: "not text", the parse error's own text,
// "not a set's canonical form".
Result<control::PrefixSet> set_text_parse_hashed(std::string_view bytes, const control::SetHash& expected);

// The sets kept in `dir`, sorted by name (stable). A folder that cannot be listed reads as
// empty; each file that is named as a kept set but cannot be used costs WARN "ignoring a set
// kept before: {}" {path}.
std::vector<access::Set> sets_read_back(const std::filesystem::path& dir);

// Writes `text`, the set's canonical text, as its kept file: the folder is made (mode 0755)
// when missing. Errors "making {dir}" or "writing {path}" over the system's error.
Status sets_keep_file(const std::filesystem::path& dir, const access::Set& set, std::string_view text);

// Removes every kept file whose (name, hash) `drop` selects; a failed removal costs WARN
// "cannot remove a kept set: {}" {path}. Returns the number of files removed. A folder that
// cannot be listed removes nothing.
std::size_t sets_remove_kept(const std::filesystem::path& dir,
                             const std::function<bool(const std::string&, const control::SetHash&)>& drop);

}  // namespace qv::daemon::sets
