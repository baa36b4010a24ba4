// File-system helpers of the helper's methods: lexical path operations, the
// Entry record that describes one file-system entry on the wire, and the
// low-level operations (mkdir -p, tree removal, directory listing) built on
// descriptor-relative system calls.
//
// Thread safety: pure functions and system calls; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace farhand::server {

// a + "/" + b without doubling the slash, and without cleaning (unlike
// base::Join): listings join every entry name with it.
std::string Join(const std::string& a, const std::string& b);

struct Entry {
  std::string name;
  const char* kind = "file";  // "symlink", "directory", "file" or "other"
  int64_t size = 0;
  int64_t modified_ms = 0;
  uint32_t mode = 0;  // permission bits only
};

const char* KindOf(mode_t mode);
Entry EntryFromStat(std::string name, const struct stat& st);
// {"name","kind","size","modifiedMs","mode"} in that order.
base::OJson EntryJson(const Entry& e);
// The same object appended as HTML-safe JSON text.
void AppendEntryJson(std::string& out, const Entry& e);

// One directory entry as listed: its name and type (DT_* value, possibly
// DT_UNKNOWN).
struct DirItem {
  std::string name;
  unsigned char type;
};
// Lists an open directory descriptor from its start, without "." and "..".
// Does not take ownership of fd. On failure returns errno with the items
// read so far.
int ListDirFd(int fd, std::vector<DirItem>* items);

// Reads directories with getdents64(2) into a buffer that is reused from one
// directory to the next.
class DirReader {
 public:
  explicit DirReader(size_t buffer = 64 * 1024);
  // Calls fn(name, DT_* type) for every entry but "." and ".." from the
  // descriptor's current position to the end; 0 or the errno of a failure.
  int ReadAll(int fd, const std::function<void(std::string_view name, unsigned char type)>& fn);

 private:
  std::vector<char> buf_;
};

// mkdir -p with the given mode; an existing directory is success, an existing
// non-directory is ENOTDIR. Works without recursion whatever the number of
// elements; a path the system refuses as too long is ENAMETOOLONG before
// anything is created. Errors are mapped file-system errors.
base::Error MakeAll(const std::string& path, mode_t mode);

// Removes path and everything below it without ever following a symbolic
// link, whatever trailing slashes path has; a missing path is success.
// A path whose last element is "." or ".." is refused (EIO, invalid argument).
base::Error RemoveTree(const std::string& path);

}  // namespace farhand::server
