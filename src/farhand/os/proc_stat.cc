#include "farhand/os/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace farhand::server {

std::vector<std::string_view> StatFieldsAfterName(std::string_view stat) {
  std::vector<std::string_view> fields;
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  std::string_view rest = stat.substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\n' || rest[i] == '\t')) ++i;
    size_t start = i;
    while (i < rest.size() && rest[i] != ' ' && rest[i] != '\n' && rest[i] != '\t') ++i;
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

namespace {
template <typename T>
bool ParseDecimal(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}
}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view stat) {
  std::vector<std::string_view> f = StatFieldsAfterName(stat);
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  ProcStat ps;
  ps.state = f[0][0];
  if (!ParseDecimal(f[2], &ps.pgrp) || !ParseDecimal(f[19], &ps.start_ticks)) return std::nullopt;
  return ps;
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      ::close(fd);
      errno = saved;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<ProcStat> ReadProcStat(const std::string& proc_root, pid_t pid) {
  std::optional<std::string> s = ReadSmallFile(proc_root + "/" + std::to_string(pid) + "/stat");
  if (!s) return std::nullopt;
  return ParseProcStat(*s);
}

std::string ProcessIdentity(const std::string& proc_root, pid_t pid) {
  std::optional<ProcStat> ps = ReadProcStat(proc_root, pid);
  if (!ps) return "";
  std::string boot = ReadSmallFile(proc_root + "/sys/kernel/random/boot_id").value_or("");
  while (!boot.empty() && (boot.back() == '\n' || boot.back() == ' ')) boot.pop_back();
  return std::to_string(ps->start_ticks) + " " + boot;
}

}  // namespace farhand::server
