#include "farhand/fs/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "farhand/protocol/protocol.h"
#include "farhand/server/binding.h"
#include "farhand/server/codec.h"

namespace farhand::server {

using base::Error;
using base::Json;

namespace {

// Bytes read per step: a multiple of 3, so every step but the last encodes
// to base64 without padding.
constexpr size_t kStep = 3 * 128 * 1024;

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Fills buf with up to want bytes. Stops early at end of input, or when a
// non-blocking source has nothing more. Returns the count, or -errno.
ssize_t Fill(int fd, char* buf, size_t want, bool* ended) {
  size_t got = 0;
  while (got < want) {
    ssize_t n = read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        *ended = true;
        break;
      }
      return -errno;
    }
    if (n == 0) {
      *ended = true;
      break;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

std::string Tail(bool whole, Sha256* hash, int64_t size) {
  std::string tail = "\"";
  if (whole) tail += ",\"revision\":\"" + hash->HexDigest() + "\"";
  tail += ",\"size\":" + std::to_string(size) + "}";
  return tail;
}

}  // namespace

void ReadFileMethod(const Json& raw, const Call& call) {
  std::string path;
  int64_t offset = 0, length = 0;
  ParamReader r(raw);
  r.String("path", &path).Int64("offset", &offset).Int64("length", &length);
  if (r.error()) return call.Reply(r.error());
  if (Error err = CheckAbsolute(path)) return call.Reply(err);
  // Non-blocking, so that opening a named pipe never waits for a writer.
  Fd f{open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)};
  if (f.fd < 0) return call.Reply(MapFsError(errno, "open", path));
  struct stat st;
  if (fstat(f.fd, &st) != 0) return call.Reply(MapFsError(errno, "stat", path));
  if (S_ISDIR(st.st_mode)) return call.Reply(protocol::Errorf(protocol::kEINVAL, "is a directory: " + path));
  const bool regular = S_ISREG(st.st_mode);
  // Reading to the end of a device or pipe may never end.
  if (length < 0 && !regular) {
    return call.Reply(protocol::Errorf(protocol::kEINVAL, "not a regular file: " + path));
  }
  if (offset > 0 && lseek(f.fd, offset, SEEK_SET) < 0) return call.Reply(MapFsError(errno, "seek", path));
  const bool whole = offset == 0 && length < 0;
  const int64_t size = static_cast<int64_t>(st.st_size);
  int64_t left = length < 0 ? INT64_MAX : regular ? length : std::min(length, kMaxSpecialRead);

  Sha256 hash;
  // Small reads need small buffers.
  // (Files of the process file system report a size of 0 whatever they hold.)
  int64_t expected = regular && size > 0 ? std::max<int64_t>(0, size - std::max<int64_t>(offset, 0)) : left;
  // One more than expected, so that a small file's end is seen in one step.
  int64_t first = std::min<int64_t>(std::min(expected, left), kStep - 1) + 1;
  size_t step = static_cast<size_t>((first + 2) / 3 * 3);
  std::unique_ptr<char[]> buf(new char[step]);
  std::unique_ptr<char[]> enc(new char[Base64Size(step)]);

  bool ended = left == 0;
  auto next = [&]() -> ssize_t {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(step)));
    ssize_t n = Fill(f.fd, buf.get(), want, &ended);
    if (n > 0) {
      left -= n;
      if (left == 0) ended = true;
      if (whole) hash.Update(buf.get(), static_cast<size_t>(n));
    }
    return n;
  };

  ssize_t n = ended ? 0 : next();
  if (n < 0) return call.Reply(MapFsError(static_cast<int>(-n), "read", path));
  if (ended) {
    // All of it in one buffer: one ordinary answer.
    std::string out = "{\"data\":\"";
    size_t head = out.size();
    out.resize(head + Base64Size(static_cast<size_t>(n)));
    Base64EncodeTo(buf.get(), static_cast<size_t>(n), out.data() + head);
    out += Tail(whole, &hash, size);
    return call.ReplyRaw(out);
  }
  std::unique_ptr<CallStream> stream = call.BeginStream("{\"data\":\"");
  bool output_ok = true;
  for (;;) {
    size_t m = Base64EncodeTo(buf.get(), static_cast<size_t>(n), enc.get());
    output_ok = stream->Write(std::string_view(enc.get(), m));
    if (ended || !output_ok) break;  // nobody reads a broken output
    n = next();
    if (n < 0) {
      stream.reset();  // cuts the line off
      return call.Reply(MapFsError(static_cast<int>(-n), "read", path));
    }
  }
  stream->Finish(Tail(whole, &hash, size));
}

}  // namespace farhand::server
