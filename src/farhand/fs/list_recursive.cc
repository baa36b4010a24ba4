#include "farhand/fs/list_recursive.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "farhand/os/fsutil.h"
#include "farhand/server/binding.h"

namespace farhand::server {

namespace {

// Bytes of relative path after which a directory's descriptor is kept open
// as the anchor that deeper directories are opened from.
constexpr size_t kAnchorSpan = 512;
constexpr unsigned char kSkip = 0xFF;

std::atomic<bool> no_openat2{false};

// Opens the directory rel (relative to dirfd) without following a symbolic
// link anywhere in rel.
int OpenDirBelow(int dirfd, const std::string& rel) {
  if (rel.find('/') != std::string::npos && !no_openat2.load(std::memory_order_relaxed)) {
    struct open_how how = {};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
    long fd = syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
    no_openat2.store(true, std::memory_order_relaxed);
  }
  return openat(dirfd, rel.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

struct Item {
  uint32_t off;
  uint32_t len;
  unsigned char type;
};

// One directory on the walk's stack: its entries sorted by name.
struct Frame {
  std::string names;
  std::vector<Item> items;
  size_t next = 0;
  size_t rel_len = 0;  // length of the relative path of its entries' parent, with its "/"
  int own_fd = -1;     // kept open as an anchor

  std::string_view Name(const Item& it) const { return std::string_view(names).substr(it.off, it.len); }

  // Reads fd whole; entries whose type cannot be learned are skipped.
  int Load(int fd, DirReader& reader) {
    names.clear();
    items.clear();
    next = 0;
    int err = reader.ReadAll(fd, [&](std::string_view name, unsigned char type) {
      if (type == DT_UNKNOWN) {
        struct stat st;
        std::string n(name);
        if (fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          type = kSkip;
        } else {
          type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_FIFO;
        }
      }
      items.push_back(Item{static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()), type});
      names.append(name);
    });
    std::sort(items.begin(), items.end(), [this](const Item& a, const Item& b) { return Name(a) < Name(b); });
    return err;
  }
};

class Walk {
 public:
  explicit Walk(const ListOptions& o) : o_(o) {}

  void Run(int root_fd, Frame root) {
    stack_.push_back(std::move(root));
    stack_.back().own_fd = root_fd;
    anchors_.push_back({root_fd, 0});
    depth_ = 1;
    bool stop = false;
    while (depth_ > 0 && !stop) {
      Frame& f = stack_[depth_ - 1];
      if (f.next == f.items.size()) {
        Pop();
        continue;
      }
      const Item item = f.items[f.next++];
      std::string_view name = f.Name(item);
      rel_.resize(f.rel_len);
      bool hidden = !o_.include_hidden && name[0] == '.';
      if (item.type == kSkip) continue;
      if (item.type == DT_DIR) {
        if (hidden || o_.ignored.count(std::string(name))) continue;
        if (o_.include_dirs) {
          if (dirs_ < o_.limit) {
            Emit(name, true);
            dirs_++;
          } else {
            truncated_ = true;
          }
        }
        if (LimitReached()) {
          truncated_ = true;
          stop = true;
          break;
        }
        Descend(f, name);
        continue;
      }
      if (hidden || item.type != DT_REG) continue;
      if (!o_.wanted.empty() && !o_.wanted.count(std::string(name))) continue;
      if (files_ < o_.limit) {
        Emit(name, false);
        files_++;
      } else {
        truncated_ = true;
        if (LimitReached()) stop = true;
      }
    }
    while (depth_ > 0) Pop();
  }

  std::string Json() {
    // Names are visited in order per directory; the paths are then in byte
    // order too unless a name sorts between a directory and its children
    // (a sibling "a.b" of a directory "a"), which only then costs a sort.
    auto view = [this](const std::pair<uint32_t, uint32_t>& s) {
      return std::string_view(paths_).substr(s.first, s.second);
    };
    bool sorted = true;
    for (size_t i = 1; i < spans_.size() && sorted; i++) sorted = view(spans_[i - 1]) < view(spans_[i]);
    if (!sorted) std::sort(spans_.begin(), spans_.end(), [&](const auto& a, const auto& b) { return view(a) < view(b); });
    std::string out;
    out.reserve(paths_.size() + spans_.size() * 3 + 32);
    out += "{\"files\":[";
    for (size_t i = 0; i < spans_.size(); i++) {
      if (i > 0) out += ',';
      base::AppendJSONString(out, view(spans_[i]), base::JsonOptions{.html_safe = true});
    }
    out += "],\"truncated\":";
    out += truncated_ ? "true" : "false";
    out += '}';
    return out;
  }

 private:
  bool LimitReached() const { return files_ >= o_.limit && (!o_.include_dirs || dirs_ >= o_.limit); }

  void Emit(std::string_view name, bool dir) {
    size_t off = paths_.size();
    paths_.append(rel_);
    paths_.append(name);
    if (dir) paths_.push_back('/');
    spans_.emplace_back(static_cast<uint32_t>(off), static_cast<uint32_t>(paths_.size() - off));
  }

  void Descend(const Frame& parent, std::string_view name) {
    const auto [anchor_fd, anchor_off] = anchors_.back();
    std::string below = rel_.substr(anchor_off);
    below.append(name);
    int fd = OpenDirBelow(anchor_fd, below);
    if (fd < 0) return;  // errors below the start are passed over
    // name lives in the parent frame, which may move when the stack grows.
    const size_t rel_len = parent.rel_len + name.size() + 1;
    rel_.append(name);
    rel_.push_back('/');
    if (stack_.size() == depth_) stack_.emplace_back();
    Frame& child = stack_[depth_];
    child.Load(fd, reader_);  // a failed read keeps what was listed
    child.rel_len = rel_len;
    child.own_fd = -1;
    depth_++;
    if (rel_len - anchor_off > kAnchorSpan) {
      child.own_fd = fd;
      anchors_.push_back({fd, rel_len});
    } else {
      close(fd);
    }
  }

  void Pop() {
    Frame& f = stack_[depth_ - 1];
    if (f.own_fd >= 0) {
      close(f.own_fd);
      f.own_fd = -1;
      anchors_.pop_back();
    }
    // Large buffers of a finished directory are not kept for the next one.
    if (f.names.capacity() > 64 * 1024) {
      std::string().swap(f.names);
      std::vector<Item>().swap(f.items);
    }
    depth_--;
  }

  const ListOptions& o_;
  DirReader reader_;
  std::vector<Frame> stack_;
  size_t depth_ = 0;
  std::vector<std::pair<int, size_t>> anchors_;
  std::string rel_;
  std::string paths_;
  std::vector<std::pair<uint32_t, uint32_t>> spans_;
  int64_t files_ = 0;
  int64_t dirs_ = 0;
  bool truncated_ = false;
};

}  // namespace

base::Result<std::string> ListRecursiveJson(const std::string& path, const ListOptions& opts) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return MapFsError(errno, "lstat", path);
  if (!S_ISDIR(st.st_mode)) return std::string("{\"files\":[],\"truncated\":false}");
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return MapFsError(errno, "open", path);
  Walk walk(opts);
  Frame root;
  DirReader reader;
  // An unreadable starting directory fails the method; deeper errors do not.
  if (int e = root.Load(fd, reader)) {
    close(fd);
    return MapFsError(e, "readdirent", path);
  }
  walk.Run(fd, std::move(root));
  return walk.Json();
}

}  // namespace farhand::server
