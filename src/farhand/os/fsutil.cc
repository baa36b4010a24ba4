#include "farhand/os/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/syscall.h>

#include <cerrno>
#include <functional>

#include "farhand/server/binding.h"

namespace farhand::server {

namespace {
struct linux_dirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};
}  // namespace

std::string Join(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

const char* KindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symlink";
  if (S_ISDIR(mode)) return "directory";
  if (!S_ISREG(mode)) return "other";
  return "file";
}

Entry EntryFromStat(std::string name, const struct stat& st) {
  Entry e;
  e.name = std::move(name);
  e.kind = KindOf(st.st_mode);
  e.size = static_cast<int64_t>(st.st_size);
  e.modified_ms = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  e.mode = st.st_mode & 0777;
  return e;
}

base::OJson EntryJson(const Entry& e) {
  base::OJson j = base::OJson::object();
  j["name"] = e.name;
  j["kind"] = e.kind;
  j["size"] = e.size;
  j["modifiedMs"] = e.modified_ms;
  j["mode"] = e.mode;
  return j;
}

void AppendEntryJson(std::string& out, const Entry& e) {
  out += "{\"name\":";
  base::AppendJSONString(out, e.name, base::JsonOptions{.html_safe = true});
  out += ",\"kind\":\"";
  out += e.kind;
  out += "\",\"size\":";
  out += std::to_string(e.size);
  out += ",\"modifiedMs\":";
  out += std::to_string(e.modified_ms);
  out += ",\"mode\":";
  out += std::to_string(e.mode);
  out += '}';
}

int ListDirFd(int fd, std::vector<DirItem>* items) {
  DirReader reader;
  if (lseek(fd, 0, SEEK_SET) < 0) return errno;
  return reader.ReadAll(fd, [&](std::string_view name, unsigned char type) {
    items->push_back(DirItem{std::string(name), type});
  });
}

DirReader::DirReader(size_t buffer) : buf_(buffer) {}

int DirReader::ReadAll(int fd, const std::function<void(std::string_view, unsigned char)>& fn) {
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<const struct linux_dirent64*>(buf_.data() + off);
      off += d->d_reclen;
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      fn(std::string_view(name), d->d_type);
    }
  }
}

base::Error MakeAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return MapFsError(ENOTDIR, "mkdir", path);
  }
  // What the system refuses outright (a path or name too long) is answered
  // as it is, before anything is created.
  if (errno == ENAMETOOLONG) return MapFsError(ENAMETOOLONG, "mkdir", path);
  // The ends of the path's elements, without trailing slashes.
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  std::vector<size_t> ends;
  for (size_t i = 1; i <= p.size(); i++) {
    if ((i == p.size() || p[i] == '/') && p[i - 1] != '/') ends.push_back(i);
  }
  // Walk up to the deepest ancestor that exists, without recursion (a path
  // may have tens of thousands of elements), then create downwards.
  size_t first_missing = ends.size();
  while (first_missing > 0) {
    size_t end = ends[first_missing - 1];
    char saved = p[end < p.size() ? end : 0];
    if (end < p.size()) p[end] = '\0';
    int rc = stat(p.c_str(), &st);
    int e = errno;
    if (end < p.size()) p[end] = saved;
    if (rc == 0) {
      if (!S_ISDIR(st.st_mode)) return MapFsError(ENOTDIR, "mkdir", p.substr(0, end));
      break;
    }
    first_missing--;
    if (e != ENOENT) break;  // mkdir of this element names the problem
  }
  for (size_t k = first_missing; k < ends.size(); k++) {
    size_t end = ends[k];
    char saved = p[end < p.size() ? end : 0];
    if (end < p.size()) p[end] = '\0';
    int rc = mkdir(p.c_str(), mode);
    int e = errno;
    bool is_dir = rc != 0 && lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (end < p.size()) p[end] = saved;
    if (rc != 0 && !is_dir) return MapFsError(e, "mkdir", p.substr(0, end));
  }
  return base::Error();
}

namespace {

// Removes `name` inside the directory dirfd; `shown` is its full path for
// error texts. Keeps going after errors and returns the first one.
base::Error RemoveAt(int dirfd, const std::string& name, const std::string& shown) {
  if (unlinkat(dirfd, name.c_str(), 0) == 0) return base::Error();
  int e = errno;
  if (e == ENOENT) return base::Error();
  if (e != EISDIR && e != EPERM) return MapFsError(e, "unlinkat", shown);
  int fd = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int oe = errno;
    if (oe == ENOENT) return base::Error();
    if (oe == ENOTDIR || oe == ELOOP) return MapFsError(e, "unlinkat", shown);
    return MapFsError(oe, "open", shown);
  }
  base::Error first;
  // Entries are listed again until the directory is empty or nothing more can
  // be removed, so entries created meanwhile are removed as well.
  for (int round = 0; round < 4; round++) {
    std::vector<DirItem> items;
    int le = ListDirFd(fd, &items);
    if (le != 0 && !first) first = MapFsError(le, "readdirent", shown);
    if (items.empty()) break;
    bool failed = false;
    for (const DirItem& item : items) {
      if (base::Error err = RemoveAt(fd, item.name, Join(shown, item.name))) {
        failed = true;
        if (!first) first = err;
      }
    }
    if (failed || le != 0) break;
  }
  close(fd);
  if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
    int re = errno;
    if (re != ENOENT && !first) first = MapFsError(re, "unlinkat", shown);
  }
  return first;
}

}  // namespace

base::Error RemoveTree(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  std::string parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : p.substr(0, slash));
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return MapFsError(EINVAL, "RemoveAll", path);
  int dirfd = open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) {
    int e = errno;
    if (e == ENOENT) return base::Error();
    return MapFsError(e, "open", parent);
  }
  base::Error err = RemoveAt(dirfd, name, p);
  close(dirfd);
  return err;
}

}  // namespace farhand::server
