#pragma once
// This build's version, the one text that each program's `--version`, the daemon's status and
// its announcements give: the project's version, then `+` and the commit it was built from
// (0.1.0+73f50a5c); the project's version alone when built outside a git checkout.

#include <string_view>

namespace qv {

std::string_view version_text();

}  // namespace qv
