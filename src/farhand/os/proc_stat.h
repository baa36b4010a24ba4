// Readers of the Linux process file system shared by the task methods and the
// listener discovery: the fields of a process's "stat" file and the identity
// of a process (its start time after boot plus the boot's id), which tells a
// live process apart from a later one that was given the same pid.
//
// Thread safety: pure functions over files; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace farhand::server {

// The white-space separated fields of a "stat" file after the process name,
// that is after the last ")" (names may hold parentheses and spaces). Index 0
// is the state letter, 2 the process group, 3 the session, 19 the start time
// in clock ticks after boot. Empty when there is no ")".
std::vector<std::string_view> StatFieldsAfterName(std::string_view stat);

struct ProcStat {
  char state = 0;            // 'R', 'S', 'Z', ...
  int64_t pgrp = 0;
  uint64_t start_ticks = 0;  // clock ticks after boot
  bool zombie() const { return state == 'Z' || state == 'X' || state == 'x'; }
};
std::optional<ProcStat> ParseProcStat(std::string_view stat);
// Reads <proc_root>/<pid>/stat; nullopt when the process is gone or unreadable.
std::optional<ProcStat> ReadProcStat(const std::string& proc_root, pid_t pid);

// The identity of a process: "<start ticks> <boot id>". Empty when it cannot
// be read (the process is gone).
std::string ProcessIdentity(const std::string& proc_root, pid_t pid);

// Whole small file; nullopt on any failure (errno left set).
std::optional<std::string> ReadSmallFile(const std::string& path);

}  // namespace farhand::server
