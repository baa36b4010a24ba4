#include "parleyd/termqr/termqr.h"

#include <qrencode.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace parleyd::termqr {

namespace {
constexpr int kQuiet = 2;

struct QRcodeFree {
  void operator()(QRcode* c) const { QRcode_free(c); }
};
}  // namespace

base::Result<std::vector<std::vector<bool>>> Modules(std::string_view text) {
  if (text.empty()) return base::Error::New("qr: empty text");
  // QRcode_encodeString8bit reads a NUL-terminated string; a NUL inside the
  // text would silently cut it.
  if (text.find('\0') != std::string_view::npos) return base::Error::New("qr: text contains a NUL byte");
  std::string owned(text);
  errno = 0;
  std::unique_ptr<QRcode, QRcodeFree> code(QRcode_encodeString8bit(owned.c_str(), 0, QR_ECLEVEL_L));
  if (!code) {
    return base::Error::New(std::string("qr: encode: ") + (errno ? std::strerror(errno) : "failed"));
  }
  const int w = code->width;
  std::vector<std::vector<bool>> rows(w, std::vector<bool>(w));
  for (int y = 0; y < w; y++) {
    for (int x = 0; x < w; x++) rows[y][x] = (code->data[y * w + x] & 1) != 0;
  }
  return rows;
}

base::Result<std::string> Render(std::string_view text) {
  auto modules = Modules(text);
  if (!modules.ok()) return modules.error();
  const auto& m = *modules;
  const int w = static_cast<int>(m.size());
  const int total = w + 2 * kQuiet;
  // Light (quiet zone included) is drawn; dark is blank.
  auto light = [&](int y, int x) {
    y -= kQuiet;
    x -= kQuiet;
    if (y < 0 || x < 0 || y >= w || x >= w) return true;
    return !m[y][x];
  };
  std::string out;
  for (int y = 0; y < total; y += 2) {
    for (int x = 0; x < total; x++) {
      bool top = light(y, x);
      bool bottom = y + 1 < total ? light(y + 1, x) : false;
      if (top && bottom) {
        out += "\xE2\x96\x88";  // █
      } else if (top) {
        out += "\xE2\x96\x80";  // ▀
      } else if (bottom) {
        out += "\xE2\x96\x84";  // ▄
      } else {
        out += ' ';
      }
    }
    out += '\n';
  }
  return out;
}

bool IsTerminal(int fd) { return isatty(fd) == 1; }

}  // namespace parleyd::termqr
