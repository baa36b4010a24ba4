// Atomic small-file writes: data goes to a temporary file in the same
// directory, is flushed to disk, and replaces the target by rename; the
// directory is flushed after the rename. Readers see the old or the new
// content, never a mix. Missing parent directories are created with dir_mode.
//
// Thread safety: safe from any thread; concurrent writers of one path race
// with last-rename-wins semantics.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned file_mode = 0600,
                      unsigned dir_mode = 0700);
// mkdir -p with the given mode for directories it creates.
Error MakeDirs(const std::string& path, unsigned mode);
// Joins two path pieces with one slash.
std::string JoinPath(std::string_view a, std::string_view b);

}  // namespace base
