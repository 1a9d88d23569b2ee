#pragma once
// Files at fixed names in a shared folder (such as /tmp) that only this user may read. The
// content goes to a fresh file made by mkstemp (mode 0600, never an existing path) in the same
// folder, which is then renamed onto the name: a link planted at the name is replaced, never
// followed, and nobody else ever sees the content.

#include <optional>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace varnelo::platform::private_file {

// Writes `content` as the whole new content of `path`, readable and writable by the owner
// only. On failure nothing is left behind and the old file (or link) is untouched; the stage
// says whether the private file could not be made, written or renamed onto `path`.
std::optional<files::WriteFailure> write(const std::string& path, std::string_view content);

}  // namespace varnelo::platform::private_file
