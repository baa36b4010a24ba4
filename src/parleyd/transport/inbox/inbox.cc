#include "parleyd/transport/inbox/inbox.h"

#include <chrono>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"

namespace parleyd::inbox {

namespace {

// The last path element of a platform-supplied name, or "" when the name is
// unusable as a file name (empty, ".", "..", or containing NUL, CR or LF).
std::string SafeBaseName(std::string_view name) {
  if (name.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos) return "";
  std::string last = base::BaseName(name);
  if (last == "." || last == ".." || last == "/") last.clear();
  return last;
}

}  // namespace

base::Result<std::string> Persist(const std::string& dir, const std::string& name, std::string_view data) {
  const std::string day_dir = base::Join(dir, base::LocalDate(std::chrono::system_clock::now()));
  if (base::Error err = base::MakeDirs(day_dir, 0700)) return base::Error::Wrap("create inbox dir", err);

  const std::string file_name = SafeBaseName(name);
  if (file_name.empty()) {
    return base::Error::New("write inbox file: invalid file name " + base::Quote(name));
  }
  std::string target = base::Join(day_dir, file_name);
  base::Error err = base::CreateExclusive(target, data, 0600);
  if (!err) return target;
  if (!base::IsExist(err)) return base::Error::Wrap("write inbox file", err);

  size_t dot = file_name.rfind('.');
  const std::string stem = dot == std::string::npos ? file_name : file_name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : file_name.substr(dot);
  for (int n = 1; n <= 999; ++n) {
    target = base::Join(day_dir, stem + "-" + std::to_string(n) + ext);
    err = base::CreateExclusive(target, data, 0600);
    if (!err) return target;
    if (!base::IsExist(err)) return base::Error::Wrap("write inbox file", err);
  }
  return base::Error::Wrap("write inbox file", err);
}

std::string SanitizeForFilename(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t c = base::DecodeRune(s, i, &len);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('_');
    }
    i += len;
  }
  return out.empty() ? "msg" : out;
}

std::string GuessImageExt(std::string_view d) {
  if (d.size() >= 8 && static_cast<unsigned char>(d[0]) == 0x89 && d.substr(1, 3) == "PNG") return ".png";
  if (d.size() >= 6 && d.substr(0, 3) == "GIF") return ".gif";
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return ".webp";
  return ".jpg";
}

std::string MimeFromExt(std::string_view ext) {
  const std::string e = base::AsciiLower(ext);
  static const struct {
    const char* ext;
    const char* mime;
  } kTable[] = {
      {".txt", "text/plain"}, {".zip", "application/zip"}, {".pdf", "application/pdf"},
      {".png", "image/png"},  {".mp3", "audio/mpeg"},      {".mp4", "video/mp4"},
      {".gif", "image/gif"},  {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
  };
  for (const auto& row : kTable) {
    if (e == row.ext) return row.mime;
  }
  return "application/octet-stream";
}

}  // namespace parleyd::inbox
