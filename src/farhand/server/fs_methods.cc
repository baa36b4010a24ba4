#include "farhand/server/fs_methods.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>

#include "farhand/protocol/protocol.h"
#include "farhand/server/binding.h"
#include "farhand/server/codec.h"
#include "farhand/server/fsutil.h"

namespace farhand::server {

using base::Error;
using base::Json;
using base::OJson;

namespace {

constexpr size_t kReadChunk = 1 << 20;

// Closes a descriptor on scope exit.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) close(fd);
  }
};

Error NotRegular(const std::string& path) {
  return protocol::Errorf(protocol::kEINVAL, "not a regular file: " + path);
}

// Reads from fd until end of input or `limit` bytes (limit < 0: no limit).
// The buffer grows with what arrives, never from the requested length; for
// a regular file it is sized from the file's own size. A non-blocking source
// with nothing more to deliver ends the read.
Error ReadBytes(int fd, int64_t limit, int64_t expected, const std::string& path, std::string* out) {
  if (expected > 0) out->reserve(static_cast<size_t>(limit >= 0 ? std::min(limit, expected) : expected));
  char probe[64 * 1024];
  for (;;) {
    size_t want = kReadChunk;
    if (limit >= 0) {
      int64_t left = limit - static_cast<int64_t>(out->size());
      if (left <= 0) break;
      want = static_cast<size_t>(std::min<int64_t>(left, kReadChunk));
    }
    size_t have = out->size();
    size_t room = out->capacity() - have;
    ssize_t n;
    if (room == 0) {
      // Full: read into a small buffer first, so that the end of input
      // costs no growth.
      n = read(fd, probe, std::min(want, sizeof probe));
      if (n > 0) out->append(probe, static_cast<size_t>(n));
    } else {
      want = std::min(want, room);
      out->resize(have + want);
      n = read(fd, out->data() + have, want);
      out->resize(have + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    if (n < 0) {
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN || e == EWOULDBLOCK) break;
      return MapFsError(e, "read", path);
    }
    if (n == 0) break;
  }
  return Error();
}

// Hands out one mutex per target path, dropped when no write holds it.
class TargetLocks {
 public:
  class Guard {
   public:
    Guard(TargetLocks* owner, std::string key) : owner_(owner), key_(std::move(key)) {
      std::shared_ptr<std::mutex> m;
      {
        std::lock_guard<std::mutex> lock(owner_->mu_);
        auto& slot = owner_->locks_[key_];
        if (!slot.first) slot.first = std::make_shared<std::mutex>();
        slot.second++;
        m = slot.first;
      }
      m->lock();
      m_ = std::move(m);
    }
    ~Guard() {
      m_->unlock();
      std::lock_guard<std::mutex> lock(owner_->mu_);
      auto it = owner_->locks_.find(key_);
      if (--it->second.second == 0) owner_->locks_.erase(it);
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    TargetLocks* owner_;
    std::string key_;
    std::shared_ptr<std::mutex> m_;
  };

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<std::shared_ptr<std::mutex>, int>> locks_;
};

std::string RandomSuffix() {
  uint32_t v = 0;
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v)) {
    static std::atomic<uint32_t> counter{0};
    v = static_cast<uint32_t>(getpid()) * 2654435761u + counter.fetch_add(1) * 40503u +
        static_cast<uint32_t>(time(nullptr));
  }
  return std::to_string(v);
}

base::Result<std::string> ResolvePath(const std::string& path) {
  char* resolved = realpath(path.c_str(), nullptr);
  if (!resolved) return MapFsError(errno, "lstat", path);
  std::string out(resolved);
  free(resolved);
  return out;
}

// ---- methods ---------------------------------------------------------------

MethodResult Stat(const Json& raw) {
  std::string path;
  bool follow = false;
  ParamReader r(raw);
  r.String("path", &path).Bool("followSymlinks", &follow);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;
  struct stat st;
  int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  OJson out = OJson::object();
  if (rc != 0) {
    int e = errno;
    if (e != ENOENT) return MapFsError(e, follow ? "stat" : "lstat", path);
    out["entry"] = nullptr;
    return out;
  }
  out["entry"] = EntryJson(EntryFromStat(BaseName(path), st));
  return out;
}

MethodResult ReadDir(const Json& raw) {
  std::string path;
  ParamReader r(raw);
  r.String("path", &path);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return MapFsError(errno, "open", path);
  FdCloser closer{fd};
  std::vector<DirItem> items;
  if (int e = ListDirFd(fd, &items)) return MapFsError(e, "readdirent", path);
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  OJson entries = OJson::array();
  for (const DirItem& item : items) {
    struct stat st;
    if (fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    entries.push_back(EntryJson(EntryFromStat(item.name, st)));
  }
  OJson out = OJson::object();
  out["entries"] = std::move(entries);
  return out;
}

MethodResult ReadFileMethod(const Json& raw) {
  std::string path;
  int64_t offset = 0, length = 0;
  ParamReader r(raw);
  r.String("path", &path).Int64("offset", &offset).Int64("length", &length);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;
  // Non-blocking, so that opening a named pipe never waits for a writer.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return MapFsError(errno, "open", path);
  FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return MapFsError(errno, "stat", path);
  if (S_ISDIR(st.st_mode)) return protocol::Errorf(protocol::kEINVAL, "is a directory: " + path);
  bool regular = S_ISREG(st.st_mode);
  // Reading to the end of a device or pipe may never end.
  if (length < 0 && !regular) return NotRegular(path);
  if (offset > 0 && lseek(fd, offset, SEEK_SET) < 0) return MapFsError(errno, "seek", path);
  std::string data;
  if (length != 0) {
    int64_t expected = regular ? std::max<int64_t>(0, st.st_size - std::max<int64_t>(offset, 0)) : 0;
    if (Error err = ReadBytes(fd, length < 0 ? -1 : length, expected, path, &data)) return err;
  }
  OJson out = OJson::object();
  std::string revision = (offset == 0 && length < 0) ? Revision(data) : std::string();
  out["data"] = Base64Encode(data);
  std::string().swap(data);  // the encoded copy is all that is needed now
  if (offset == 0 && length < 0) out["revision"] = std::move(revision);
  out["size"] = static_cast<int64_t>(st.st_size);
  return out;
}

// Reads a whole regular file for its revision.
base::Result<std::string> CurrentRevision(const std::string& target, const std::string& shown) {
  int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return MapFsError(errno, "open", target);
  FdCloser closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return MapFsError(errno, "stat", target);
  if (!S_ISREG(st.st_mode)) return NotRegular(shown);
  Sha256 h;
  std::string buf(kReadChunk, '\0');
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MapFsError(errno, "read", target);
    }
    if (n == 0) break;
    h.Update(buf.data(), static_cast<size_t>(n));
  }
  return h.HexDigest();
}

// Writes data to a fresh temporary file beside target and renames it over
// the target; the temporary file never outlives a failure.
Error ReplaceFile(const std::string& target, const std::string& data, mode_t mode) {
  std::string dir = DirName(target);
  std::string prefix = Join(dir, "." + BaseName(target) + ".orlix-tmp-");
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; attempt++) {
    tmp = prefix + RandomSuffix();
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return MapFsError(errno, "open", prefix + "*");
  auto fail = [&](int e, const char* op) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    return MapFsError(e, op, tmp);
  };
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno, "write");
    }
    off += static_cast<size_t>(n);
  }
  if (fsync(fd) != 0) return fail(errno, "sync");
  if (fchmod(fd, mode) != 0) return fail(errno, "chmod");
  int rc = close(fd);
  fd = -1;
  if (rc != 0) return fail(errno, "close");
  if (rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    unlink(tmp.c_str());
    return MapFsError2(e, "rename", tmp, target);
  }
  // Make the rename itself durable; some file systems refuse to sync a
  // directory, which does not undo the write.
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)fsync(dfd);
    close(dfd);
  }
  return Error();
}

MethodResult WriteFileMethod(const std::shared_ptr<TargetLocks>& locks, const Json& raw) {
  std::string path, data_b64, expected;
  bool create_parents = false;
  ParamReader r(raw);
  r.String("path", &path).String("data", &data_b64).String("expectedRevision", &expected).Bool("createParents",
                                                                                             &create_parents);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;
  std::optional<std::string> data = Base64Decode(data_b64);
  if (!data) return protocol::Errorf(protocol::kEINVAL, "data is not valid base64");

  base::Result<std::string> resolved = ResolvePath(path);
  std::string target = resolved.ok() ? *resolved : path;
  // From the revision check to the rename no other write of this target runs.
  TargetLocks::Guard guard(locks.get(), target);

  mode_t mode = 0644;
  struct stat st;
  if (stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return protocol::Errorf(protocol::kEINVAL, "is a directory: " + path);
    mode = st.st_mode & 0777;
  }
  if (!expected.empty()) {
    base::Result<std::string> current = CurrentRevision(target, path);
    if (!current.ok()) return current.error();
    if (*current != expected) {
      return protocol::Errorf(protocol::kECONFLICT, "file changed since it was read; current revision " + *current);
    }
  }
  if (create_parents) {
    if (Error err = MakeAll(DirName(target), 0755)) return err;
  }
  if (Error err = ReplaceFile(target, *data, mode)) return err;
  OJson out = OJson::object();
  out["revision"] = Revision(*data);
  out["size"] = static_cast<int64_t>(data->size());
  return out;
}

MethodResult Mkdir(const Json& raw) {
  std::string path;
  ParamReader r(raw);
  r.String("path", &path);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;
  if (Error err = MakeAll(path, 0755)) return err;
  return OJson::object();
}

MethodResult Rename(const Json& raw) {
  std::string from, to;
  ParamReader r(raw);
  r.String("from", &from).String("to", &to);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(from)) return err;
  if (Error err = CheckAbsolute(to)) return err;
  if (rename(from.c_str(), to.c_str()) != 0) return MapFsError2(errno, "rename", from, to);
  return OJson::object();
}

MethodResult Remove(const Json& raw) {
  std::string path;
  ParamReader r(raw);
  r.String("path", &path);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;
  if (CleanPath(path) == "/") return protocol::Errorf(protocol::kEINVAL, "refusing to remove the root directory");
  if (Error err = RemoveTree(path)) return err;
  return OJson::object();
}

MethodResult CreateEntry(const Json& raw) {
  std::string path, kind;
  ParamReader r(raw);
  r.String("path", &path).String("kind", &kind);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;
  if (kind == "file") {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return MapFsError(errno, "open", path);
    close(fd);
  } else if (kind == "directory") {
    int rc;
    do {
      rc = mkdir(path.c_str(), 0755);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return MapFsError(errno, "mkdir", path);
  } else {
    return protocol::Errorf(protocol::kEINVAL, "kind must be file or directory");
  }
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return MapFsError(errno, "lstat", path);
  OJson out = OJson::object();
  out["entry"] = EntryJson(EntryFromStat(BaseName(path), st));
  return out;
}

MethodResult RealPath(const Json& raw) {
  std::string path;
  ParamReader r(raw);
  r.String("path", &path);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;
  base::Result<std::string> resolved = ResolvePath(path);
  if (!resolved.ok()) return resolved.error();
  OJson out = OJson::object();
  out["path"] = CleanPath(*resolved);
  return out;
}

// The depth-first walk of fs.listRecursive.
class Lister {
 public:
  int64_t limit = 10000;
  bool include_hidden = false;
  bool include_dirs = false;
  std::set<std::string> ignored;
  std::set<std::string> wanted;
  std::vector<std::string> found;
  bool truncated = false;

  bool LimitReached() const { return files_ >= limit && (!include_dirs || dirs_ >= limit); }

  // Walks the open directory fd whose path relative to the start is rel
  // ("" for the start). Returns false once the walk must stop. Takes fd.
  bool Walk(int fd, const std::string& rel) {
    std::vector<DirItem> items;
    ListDirFd(fd, &items);
    return WalkItems(fd, rel, std::move(items));
  }

  // Visits the listed entries of the open directory fd. Takes fd.
  bool WalkItems(int fd, const std::string& rel, std::vector<DirItem> items) {
    std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
    bool go_on = true;
    for (const DirItem& item : items) {
      unsigned char type = item.type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
      }
      bool hidden = !include_hidden && item.name[0] == '.';
      std::string path = rel.empty() ? item.name : rel + "/" + item.name;
      if (type == DT_DIR) {
        if (hidden || ignored.count(item.name)) continue;
        if (include_dirs) {
          if (dirs_ < limit) {
            found.push_back(path + "/");
            dirs_++;
          } else {
            truncated = true;
          }
        }
        if (LimitReached()) {
          truncated = true;
          go_on = false;
          break;
        }
        int sub = openat(fd, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0) continue;
        if (!Walk(sub, path)) {
          go_on = false;
          break;
        }
        continue;
      }
      if (hidden || type != DT_REG) continue;
      if (!wanted.empty() && !wanted.count(item.name)) continue;
      if (files_ < limit) {
        found.push_back(std::move(path));
        files_++;
      } else {
        truncated = true;
        if (LimitReached()) {
          go_on = false;
          break;
        }
      }
    }
    close(fd);
    return go_on;
  }

 private:
  int64_t files_ = 0;
  int64_t dirs_ = 0;
};

MethodResult ListRecursive(const Json& raw) {
  std::string path;
  std::vector<std::string> ignored, names;
  int64_t limit = 0;
  bool include_hidden = false, include_dirs = false;
  ParamReader r(raw);
  r.String("path", &path)
      .StringList("ignoredDirectories", &ignored)
      .Int("limit", &limit)
      .Bool("includeHiddenEntries", &include_hidden)
      .StringList("names", &names)
      .Bool("includeDirectories", &include_dirs);
  if (r.error()) return r.error();
  if (Error err = CheckAbsolute(path)) return err;

  Lister lister;
  lister.limit = limit > 0 ? limit : 10000;
  lister.include_hidden = include_hidden;
  lister.include_dirs = include_dirs;
  lister.ignored.insert(ignored.begin(), ignored.end());
  lister.wanted.insert(names.begin(), names.end());
  lister.found.reserve(256);

  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return MapFsError(errno, "lstat", path);
  if (S_ISDIR(st.st_mode)) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return MapFsError(errno, "open", path);
    // An unreadable starting directory fails the method; deeper errors do not.
    std::vector<DirItem> items;
    if (int e = ListDirFd(fd, &items)) {
      close(fd);
      return MapFsError(e, "readdirent", path);
    }
    lister.WalkItems(fd, "", std::move(items));
  }
  std::sort(lister.found.begin(), lister.found.end());
  OJson files = OJson::array();
  for (std::string& f : lister.found) files.push_back(std::move(f));
  OJson out = OJson::object();
  out["files"] = std::move(files);
  out["truncated"] = lister.truncated;
  return out;
}

}  // namespace

void RegisterFsMethods(MethodTable& table) {
  auto locks = std::make_shared<TargetLocks>();
  table["fs.stat"] = Stat;
  table["fs.readDir"] = ReadDir;
  table["fs.readFile"] = ReadFileMethod;
  table["fs.writeFile"] = [locks](const Json& raw) { return WriteFileMethod(locks, raw); };
  table["fs.mkdir"] = Mkdir;
  table["fs.rename"] = Rename;
  table["fs.remove"] = Remove;
  table["fs.createEntry"] = CreateEntry;
  table["fs.realPath"] = RealPath;
  table["fs.listRecursive"] = ListRecursive;
}

}  // namespace farhand::server
