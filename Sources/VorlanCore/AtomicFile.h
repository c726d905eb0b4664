#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace vorlan {

// Replaces `path` with `bytes` so that a reader finds the old contents or the new, never a
// part: a fresh temporary beside it (created with `mode` under the umask, links not followed),
// written whole, flushed, renamed over `path`, and the folder flushed. The folder must exist.
// On failure nothing is left behind and the error says why. Any thread.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view bytes,
                                    mode_t mode = 0644);

}  // namespace vorlan
