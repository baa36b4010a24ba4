#include "farhand/fs/fs_methods.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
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

#include "base/path.h"
#include "farhand/protocol/protocol.h"
#include "farhand/server/binding.h"
#include "farhand/server/codec.h"
#include "farhand/fs/list_recursive.h"
#include "farhand/fs/read_file.h"
#include "farhand/os/fsutil.h"

namespace farhand::server {

using base::Error;
using base::Json;
using base::OJson;

namespace {

constexpr size_t kReadChunk = 1 << 20;
// Directories up to this size (as the file system reports it) are listed on
// the reading thread.
constexpr off_t kInlineDirSize = 8192;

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

void StatMethod(const Json& raw, const Call& call) {
  std::string path;
  bool follow = false;
  ParamReader r(raw);
  r.String("path", &path).Bool("followSymlinks", &follow);
  if (r.error()) return call.Reply(r.error());
  if (Error err = CheckAbsolute(path)) return call.Reply(err);
  struct stat st;
  int rc = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
  if (rc != 0) {
    int e = errno;
    if (e != ENOENT) return call.Reply(MapFsError(e, follow ? "stat" : "lstat", path));
    return call.ReplyRaw("{\"entry\":null}");
  }
  std::string out = "{\"entry\":";
  AppendEntryJson(out, EntryFromStat(base::BaseName(path), st));
  out += '}';
  call.ReplyRaw(out);
}

// Small directories are listed on the reading thread; a directory whose size
// suggests many entries goes to the pool.
void ReadDirMethod(Executor* executor, const Json& raw, const Call& call, bool on_pool = false) {
  std::string path;
  ParamReader r(raw);
  r.String("path", &path);
  if (r.error()) return call.Reply(r.error());
  if (Error err = CheckAbsolute(path)) return call.Reply(err);
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return call.Reply(MapFsError(errno, "open", path));
  FdCloser closer{fd};
  struct stat dst;
  if (!on_pool && executor && fstat(fd, &dst) == 0 && dst.st_size > kInlineDirSize) {
    executor->Post([executor, raw, call] { RunGuarded(Async([executor](const Json& p, const Call& c) {
                                                        ReadDirMethod(executor, p, c, true);
                                                      }),
                                                      raw, call); });
    return;
  }
  std::vector<DirItem> items;
  if (int e = ListDirFd(fd, &items)) return call.Reply(MapFsError(e, "readdirent", path));
  std::sort(items.begin(), items.end(), [](const DirItem& a, const DirItem& b) { return a.name < b.name; });
  std::string out = "{\"entries\":[";
  bool first = true;
  for (const DirItem& item : items) {
    struct stat st;
    if (fstatat(fd, item.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!first) out += ',';
    first = false;
    AppendEntryJson(out, EntryFromStat(item.name, st));
  }
  out += "]}";
  call.ReplyRaw(out);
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
// Removes the temporary files of earlier writes of the target that never
// finished (their helper was killed mid-write). A writer holds an exclusive
// lock on its temporary file until the file is renamed, and the lock ends
// with the process, so a temporary file that can be locked belongs to no
// running write.
void RemoveStaleTemporaries(const std::string& dir, const std::string& temp_prefix) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name.substr(0, temp_prefix.size()) != temp_prefix) continue;
    const std::string path = Join(dir, std::string(name));
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flock(fd, LOCK_EX | LOCK_NB) == 0) unlink(path.c_str());
    close(fd);
  }
  closedir(d);
}

Error ReplaceFile(const std::string& target, const std::string& data, mode_t mode) {
  std::string dir = base::DirName(target);
  const std::string temp_prefix = "." + base::BaseName(target) + ".orlix-tmp-";
  std::string prefix = Join(dir, temp_prefix);
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 10000; attempt++) {
    tmp = prefix + RandomSuffix();
    fd = open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return MapFsError(errno, "open", prefix + "*");
  // Held (through its own descriptor) until the rename: marks the file as
  // being written for RemoveStaleTemporaries.
  (void)flock(fd, LOCK_EX | LOCK_NB);
  int lock_fd = dup(fd);
  auto fail = [&](int e, const char* op) {
    if (fd >= 0) close(fd);
    unlink(tmp.c_str());
    if (lock_fd >= 0) close(lock_fd);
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
    if (lock_fd >= 0) close(lock_fd);
    return MapFsError2(e, "rename", tmp, target);
  }
  if (lock_fd >= 0) close(lock_fd);
  RemoveStaleTemporaries(dir, temp_prefix);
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
    if (Error err = MakeAll(base::DirName(target), 0755)) return err;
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
  if (base::Clean(path) == "/") return protocol::Errorf(protocol::kEINVAL, "refusing to remove the root directory");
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
  out["entry"] = EntryJson(EntryFromStat(base::BaseName(path), st));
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
  out["path"] = base::Clean(*resolved);
  return out;
}

void ListRecursive(const Json& raw, const Call& call) {
  std::string path;
  std::vector<std::string> ignored, names;
  int64_t limit = 0;
  ListOptions o;
  ParamReader r(raw);
  r.String("path", &path)
      .StringList("ignoredDirectories", &ignored)
      .Int("limit", &limit)
      .Bool("includeHiddenEntries", &o.include_hidden)
      .StringList("names", &names)
      .Bool("includeDirectories", &o.include_dirs);
  if (r.error()) return call.Reply(r.error());
  if (Error err = CheckAbsolute(path)) return call.Reply(err);
  o.limit = limit > 0 ? limit : 10000;
  o.ignored.insert(ignored.begin(), ignored.end());
  o.wanted.insert(names.begin(), names.end());
  base::Result<std::string> out = ListRecursiveJson(path, o);
  if (!out.ok()) return call.Reply(out.error());
  call.ReplyRaw(*out);
}

}  // namespace

void RegisterFsMethods(MethodTable& table, Executor* executor) {
  auto locks = std::make_shared<TargetLocks>();
  table["fs.stat"] = Async(StatMethod, Dispatch::kInline);
  table["fs.readDir"] = Async([executor](const Json& raw, const Call& call) { ReadDirMethod(executor, raw, call); },
                              Dispatch::kInline);
  table["fs.readFile"] = Async(ReadFileMethod);
  table["fs.writeFile"] = Simple([locks](const Json& raw) { return WriteFileMethod(locks, raw); });
  table["fs.mkdir"] = Simple(Mkdir);
  table["fs.rename"] = Simple(Rename);
  table["fs.remove"] = Simple(Remove);
  table["fs.createEntry"] = Simple(CreateEntry);
  table["fs.realPath"] = Simple(RealPath, Dispatch::kInline);
  table["fs.listRecursive"] = Async(ListRecursive);
}

}  // namespace farhand::server
