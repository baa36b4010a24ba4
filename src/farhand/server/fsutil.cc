#include "farhand/server/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "farhand/server/binding.h"

namespace farhand::server {

std::string CleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string BaseName(const std::string& path) {
  if (path.empty()) return ".";
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') end--;
  if (end == 0) return "/";
  size_t start = path.rfind('/', end - 1);
  start = (start == std::string::npos) ? 0 : start + 1;
  return path.substr(start, end - start);
}

std::string DirName(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return CleanPath(path.substr(0, slash + 1));
}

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

int ListDirFd(int fd, std::vector<DirItem>* items) {
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    int e = errno;
    close(copy);
    return e;
  }
  rewinddir(dir);
  int result = 0;
  for (;;) {
    errno = 0;
    struct dirent* d = readdir(dir);
    if (!d) {
      result = errno;
      break;
    }
    const char* n = d->d_name;
    if (n[0] == '.' && (n[1] == 0 || (n[1] == '.' && n[2] == 0))) continue;
    items->push_back(DirItem{n, d->d_type});
  }
  closedir(dir);
  return result;
}

base::Error MakeAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::Error();
    return MapFsError(ENOTDIR, "mkdir", path);
  }
  size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') i--;
  size_t j = i;
  while (j > 0 && path[j - 1] != '/') j--;
  if (j > 1) {
    std::string parent = path.substr(0, j - 1);
    if (base::Error err = MakeAll(parent, mode)) return err;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    int e = errno;
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return base::Error();
    return MapFsError(e, "mkdir", path);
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
