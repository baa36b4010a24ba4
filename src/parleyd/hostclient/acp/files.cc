#include "parleyd/hostclient/acp/files.h"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/file.h"
#include "base/path.h"
#include "base/fd.h"

namespace parleyd::hostclient::acp {
namespace {

std::optional<std::string> realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

bool inside(const std::string& real_root, const std::string& p) {
  if (p == real_root) return true;
  if (real_root == "/") return !p.empty() && p.front() == '/';
  return p.size() > real_root.size() && p.compare(0, real_root.size(), real_root) == 0 &&
         p[real_root.size()] == '/';
}

}  // namespace

std::string RealRoot(const std::string& root) {
  if (auto r = realPath(root)) return *r;
  return base::Clean(root);
}

base::Result<std::string> ResolveInside(const std::string& real_root, const std::string& path) {
  if (path.empty() || path.front() != '/') return base::Error::New("path must be absolute");
  const std::string clean = base::Clean(path);
  // The deepest ancestor that exists, resolved; the rest is appended as is
  // (it holds no links, since none of it exists yet).
  std::string existing = clean;
  std::string rest;
  std::optional<std::string> real;
  for (;;) {
    real = realPath(existing);
    if (real) break;
    if (errno != ENOENT && errno != ENOTDIR) return base::SysError("resolve " + path, errno);
    if (existing == "/") return base::SysError("resolve " + path, ENOENT);
    std::string base = base::BaseName(existing);
    rest = rest.empty() ? base : base + "/" + rest;
    existing = base::DirName(existing);
  }
  std::string resolved = rest.empty() ? *real : base::Join(*real, rest);
  if (!inside(real_root, resolved)) return base::Error::New("path is outside the conversation directory");
  return resolved;
}

base::Result<std::string> ReadTextFile(const std::string& real_root, const std::string& path,
                                       std::optional<int64_t> line, std::optional<int64_t> limit) {
  auto resolved = ResolveInside(real_root, path);
  if (!resolved.ok()) return resolved.error();
  struct stat st{};
  if (::stat(resolved->c_str(), &st) != 0) return base::SysError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return base::Error::New(path + " is not a regular file");
  if (st.st_size > kMaxTextFile) return base::Error::New(path + " is larger than 8 MiB");
  auto data = base::ReadFile(*resolved);
  if (!data.ok()) return data.error();
  if (!line && !limit) return data;
  const int64_t first = std::max<int64_t>(1, line.value_or(1));
  const int64_t count = limit.value_or(INT64_MAX);
  std::string out;
  int64_t n = 1, taken = 0;
  size_t pos = 0;
  while (pos < data->size() && taken < count) {
    size_t lf = data->find('\n', pos);
    size_t end = lf == std::string::npos ? data->size() : lf + 1;
    if (n >= first) {
      out.append(*data, pos, end - pos);
      taken++;
    }
    n++;
    pos = end;
  }
  return out;
}

base::Error WriteTextFile(const std::string& real_root, const std::string& path, const std::string& content) {
  auto resolved = ResolveInside(real_root, path);
  if (!resolved.ok()) return resolved.error();
  struct stat st{};
  if (::stat(resolved->c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return base::Error::New(path + " is not a regular file");
  }
  unsigned mode = ::stat(resolved->c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  return base::WriteFileAtomic(*resolved, content, mode, 0755);
}

}  // namespace parleyd::hostclient::acp
