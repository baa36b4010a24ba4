// Small-file primitives shared by the programs: whole-file reads, directory
// creation with exact modes, exclusive creation, a blocking write of a whole
// buffer, and atomic replacement.
//
// Atomic replacement writes the data to a temporary file in the target's
// directory, flushes it to disk, renames it over the target and flushes the
// directory, so readers see the old or the new content, never a mix, and the
// new content survives a power loss once the call has returned (on macOS the
// flushes are F_FULLFSYNC: fsync there leaves the data in the drive's cache). Every
// mode given here is applied exactly, whatever the process's umask is.
//
// Failures are SysError values (errno reachable through As<SysErrno>(); see
// IsExist / IsNotExist). A failed atomic write also names its step
// (FailedStep), so callers can report it in their own words.
//
// Thread safety: safe from any thread; concurrent atomic writers of one path
// race with last-rename-wins semantics (with distinct temporary names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Reads a whole file.
Result<std::string> ReadFile(const std::string& path);

// mkdir -p; directories it creates get exactly `mode`.
Error MakeDirs(const std::string& path, unsigned mode);

// Writes all of data to a blocking descriptor (a regular file), retrying
// after interrupts and short writes.
Error WriteAllBlocking(int fd, std::string_view data, const std::string& name);

// Creates path, which must not exist yet (never through a symbolic link),
// with exactly `mode`, and writes data. An existing path gives an error for
// which IsExist is true; any later failure removes the new file again.
Error CreateExclusive(const std::string& path, std::string_view data, unsigned mode);

struct AtomicWriteOptions {
  unsigned file_mode = 0600;
  // Missing parent directories are created with this mode.
  unsigned dir_mode = 0700;
  // The temporary file's path (in the target's directory); it is truncated
  // if present. Empty: a fresh hidden name next to the target.
  std::string temp_path;
};

enum class WriteStep { kCreateDir, kOpen, kWrite, kSync, kClose, kRename, kSyncDir };

// Replaces path atomically with data. On failure the temporary file is gone
// and the target is unchanged (except after kSyncDir, where the rename has
// already happened).
Error WriteFileAtomic(const std::string& path, std::string_view data, const AtomicWriteOptions& opts = {});
Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned file_mode, unsigned dir_mode);

// The step at which WriteFileAtomic failed; nullopt for other errors.
std::optional<WriteStep> FailedStep(const Error& err);

// The errno kept in err's chain is EEXIST / ENOENT.
bool IsExist(const Error& err);
bool IsNotExist(const Error& err);

}  // namespace base
