#include "farhand/net/net_listeners.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "base/text.h"
#include "farhand/os/proc_stat.h"

namespace farhand::server {

namespace {

bool IsFieldSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsFieldSpace(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !IsFieldSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename T>
bool ParseNumber(std::string_view s, int base, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// "<address hex>:<port hex>" split at the last colon.
bool SplitProcEndpoint(std::string_view endpoint, std::string* address, int* port) {
  size_t colon = endpoint.rfind(':');
  if (colon == std::string_view::npos) return false;
  uint64_t p = 0;
  if (!ParseNumber(endpoint.substr(colon + 1), 16, &p) || p < 1 || p > 65535) return false;
  std::optional<std::string> addr = ParseProcAddress(endpoint.substr(0, colon));
  if (!addr) return false;
  *address = std::move(*addr);
  *port = static_cast<int>(p);
  return true;
}

std::string Join(const std::string& a, std::string_view b) { return a + "/" + std::string(b); }

int64_t ReadBootTime(const std::string& proc_root) {
  std::optional<std::string> stat = ReadSmallFile(Join(proc_root, "stat"));
  if (!stat) return 0;
  std::string_view rest = *stat;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.rfind("btime ", 0) == 0) {
      int64_t v = 0;
      std::string_view num = base::TrimSpace(line.substr(6));
      if (!num.empty() && num[0] == '+') num.remove_prefix(1);
      return ParseNumber(num, 10, &v) ? v : 0;
    }
  }
  return 0;
}

std::string ProcessName(const std::string& pid_dir) {
  std::optional<std::string> comm = ReadSmallFile(Join(pid_dir, "comm"));
  return comm ? std::string(base::TrimSpace(*comm)) : std::string();
}

std::string ProcessCommand(const std::string& pid_dir) {
  std::optional<std::string> cmdline = ReadSmallFile(Join(pid_dir, "cmdline"));
  if (!cmdline) return "";
  std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
  return std::string(base::TrimSpace(*cmdline));
}

int64_t ProcessStartedAt(const std::string& pid_dir, int64_t boot_time) {
  std::optional<std::string> stat = ReadSmallFile(Join(pid_dir, "stat"));
  if (!stat) return 0;
  std::vector<std::string_view> f = StatFieldsAfterName(*stat);
  int64_t ticks = 0;
  if (f.size() <= 19 || !ParseNumber(f[19], 10, &ticks)) return 0;
  return boot_time * 1000 + ticks * 1000 / 100;  // 100 clock ticks per second
}

std::vector<std::string> SortedNames(const std::string& dir, bool* ok) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  *ok = d != nullptr;
  if (!d) return names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

struct Owner {
  int64_t pid = 0;
  std::string name;
};

// Owners of the wanted inodes: the first process, in ascending name order of
// the process directories, that holds a descriptor for each socket.
std::map<std::string, Owner> FindSocketOwners(const std::string& proc_root,
                                              const std::map<std::string, size_t>& wanted) {
  std::map<std::string, Owner> owners;
  bool ok = false;
  for (const std::string& name : SortedNames(proc_root, &ok)) {
    int64_t pid = 0;
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        !ParseNumber(std::string_view(name), 10, &pid)) {
      continue;
    }
    std::string pid_dir = Join(proc_root, name);
    std::string fd_dir = Join(pid_dir, "fd");
    bool listed = false;
    std::vector<std::string> fds = SortedNames(fd_dir, &listed);
    if (!listed) continue;
    std::string pname;
    bool have_name = false;
    for (const std::string& fd : fds) {
      char target[256];
      ssize_t n = ::readlink(Join(fd_dir, fd).c_str(), target, sizeof target);
      if (n <= 0) continue;
      std::string_view t(target, static_cast<size_t>(n));
      if (t.size() < 10 || t.rfind("socket:[", 0) != 0 || t.back() != ']') continue;
      std::string inode(t.substr(8, t.size() - 9));
      if (!wanted.count(inode) || owners.count(inode)) continue;
      if (!have_name) {
        pname = ProcessName(pid_dir);
        have_name = true;
      }
      owners[inode] = Owner{pid, pname};
    }
    if (owners.size() == wanted.size()) break;
  }
  return owners;
}

}  // namespace

std::string FormatIP(const uint8_t* b, size_t len) {
  auto dotted = [](const uint8_t* p) {
    return std::to_string(p[0]) + "." + std::to_string(p[1]) + "." + std::to_string(p[2]) + "." + std::to_string(p[3]);
  };
  if (len == 4) return dotted(b);
  if (len != 16) return "";
  static const uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b, kMappedPrefix, 12) == 0) return dotted(b + 12);
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((b[2 * i] << 8) | b[2 * i + 1]);
  // The first longest run of at least two zero groups becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, g[i], 16);
    (void)ec;
    out.append(buf, p);
  }
  return out;
}

std::optional<std::string> ParseProcAddress(std::string_view hex) {
  if (hex.empty() || hex.size() % 8 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexDigit(hex[2 * i]), lo = HexDigit(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  for (size_t i = 0; i + 4 <= bytes.size(); i += 4) std::reverse(bytes.begin() + i, bytes.begin() + i + 4);
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  return FormatIP(bytes.data(), bytes.size());
}

std::vector<Listener> ParseProcNetListeners(std::string_view table) {
  std::vector<Listener> out;
  out.reserve(8);
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table = nl == std::string_view::npos ? std::string_view() : table.substr(nl + 1);
    std::vector<std::string_view> f = Fields(line);
    if (f.size() <= 9 || f[3] != "0A") continue;
    Listener l;
    if (!SplitProcEndpoint(f[1], &l.Address, &l.Port)) continue;
    l.Inode = std::string(f[9]);
    out.push_back(std::move(l));
  }
  return out;
}

std::vector<Listener> FindListeners(const std::string& proc_root) {
  std::vector<Listener> all;
  all.reserve(16);
  std::map<std::string, size_t> by_inode;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::optional<std::string> text = ReadSmallFile(Join(proc_root, table));
    if (!text) continue;
    for (Listener& l : ParseProcNetListeners(*text)) {
      if (!l.Inode.empty() && l.Inode != "0") by_inode[l.Inode] = all.size();
      all.push_back(std::move(l));
    }
  }
  if (!by_inode.empty()) {
    int64_t boot = ReadBootTime(proc_root);
    for (const auto& [inode, owner] : FindSocketOwners(proc_root, by_inode)) {
      Listener& l = all[by_inode[inode]];
      std::string pid_dir = Join(proc_root, std::to_string(owner.pid));
      l.Pid = owner.pid;
      l.ProcessName = owner.name;
      l.Command = ProcessCommand(pid_dir);
      if (boot > 0) l.StartedAt = ProcessStartedAt(pid_dir, boot);
    }
  }
  std::stable_sort(all.begin(), all.end(), [](const Listener& a, const Listener& b) { return a.Port < b.Port; });
  return all;
}

base::OJson ListenerJson(const Listener& l) {
  base::OJson j;
  j["port"] = l.Port;
  j["address"] = l.Address;
  if (!l.ProcessName.empty()) j["process"] = l.ProcessName;
  if (l.Pid != 0) j["pid"] = l.Pid;
  if (!l.Command.empty()) j["command"] = l.Command;
  if (l.StartedAt != 0) j["startedAt"] = l.StartedAt;
  return j;
}

}  // namespace farhand::server
