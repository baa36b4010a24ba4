// The file-system capability the ACP client offers its agent: reads and
// writes of text files, confined to one directory tree (the conversation
// directory). A path must be absolute; it is resolved with every symbolic
// link followed (for a file that does not exist yet, its deepest existing
// ancestor is), and only a result inside the root is used, so neither "..",
// nor a link pointing out of the tree, reaches anything outside it.
//
// Thread safety: pure functions over the file system; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace parleyd::hostclient::acp {

// Largest file fs/read_text_file reads.
inline constexpr int64_t kMaxTextFile = 8 << 20;

// The root with its links resolved (the cleaned path when it does not exist).
std::string RealRoot(const std::string& root);

// The resolved form of path when it lies inside real_root (a RealRoot);
// errors: "path must be absolute", "path is outside the conversation
// directory", or the system's error.
base::Result<std::string> ResolveInside(const std::string& real_root, const std::string& path);

// The text of the file, from 1-based line `line` (1 when absent), at most
// `limit` lines (all when absent).
base::Result<std::string> ReadTextFile(const std::string& real_root, const std::string& path,
                                       std::optional<int64_t> line, std::optional<int64_t> limit);
// Creates or replaces the file (missing directories inside the root are
// created), atomically.
base::Error WriteTextFile(const std::string& real_root, const std::string& path, const std::string& content);

}  // namespace parleyd::hostclient::acp
