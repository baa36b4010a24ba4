// The tree walk of fs.listRecursive: a depth-first walk that never follows
// symbolic links, visits each directory's entries in ascending name order and
// stops as soon as the limit is reached.
//
// Each directory is read whole (getdents64 into one reused buffer) and closed
// before the walk descends, and the walk keeps its own stack instead of
// recursing, so neither the thread's stack nor the descriptor table limit the
// depth: subdirectories are opened relative to an anchor descriptor, and a
// new anchor is kept only every few hundred bytes of path. Paths are gathered
// in one buffer and written straight into the answer's JSON text.
//
// Thread safety: a pure function of the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "base/error.h"

namespace farhand::server {

struct ListOptions {
  int64_t limit = 10000;
  bool include_hidden = false;
  bool include_dirs = false;
  std::unordered_set<std::string> ignored;
  std::unordered_set<std::string> wanted;  // empty: every file
};

// The answer's JSON text, {"files":[...],"truncated":...}, or the mapped
// error of the starting path.
base::Result<std::string> ListRecursiveJson(const std::string& path, const ListOptions& opts);

}  // namespace farhand::server
