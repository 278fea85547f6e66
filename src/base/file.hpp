#pragma once
// Files: whole reads and atomic replacement. Errors carry "reading {}" / "writing {}".

#include <filesystem>
#include <string>
#include <sys/types.h>

#include "base/bytes.hpp"
#include "base/error.hpp"

namespace qv {

Result<std::string> read_file(const std::filesystem::path& path);

// Replaces `path` atomically: writes a fresh temporary sibling (created exclusively, never
// following a link, with `mode`), fsyncs it, renames it over `path` and fsyncs the folder.
// A crash leaves either the old or the new file, never a mix. The temporary is `path` + ".tmp"
// (a stale one is removed first), so writers of one path must take turns.
Status write_file_atomic(const std::filesystem::path& path, ByteView contents, mode_t mode = 0644);
// As above with a temporary of the caller's choosing (a sibling of `path`, e.g. "node.tmp"
// beside "node.key", where that name is part of the state folder's layout).
Status write_file_atomic(const std::filesystem::path& path, ByteView contents, mode_t mode,
                         const std::filesystem::path& temporary);

}  // namespace qv
