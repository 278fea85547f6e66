#include "base/version.hpp"

// In the build tree, remade at each build (cmake/version.cmake): only this file is recompiled
// when the commit changes.
#include "version_text.hpp"

namespace qv {

std::string_view version_text() { return QV_VERSION_TEXT; }

}  // namespace qv
