// Byte codecs of the helper's wire format: standard padded base64 (the
// encoding of file and terminal data) and SHA-256 (file revisions).
//
// Thread safety: pure functions; Sha256 objects are used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace farhand::server {

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Encodes n bytes into out, which has room for Base64Size(n) characters;
// returns the number written. Pieces of a longer input encode to the same
// text as the whole when every piece but the last is a multiple of 3 bytes.
size_t Base64EncodeTo(const void* in, size_t n, char* out);
inline size_t Base64Size(size_t n) { return (n + 2) / 3 * 4; }
// Strict standard padded base64; line feeds and carriage returns are skipped.
// nullopt when the text is not valid base64.
std::optional<std::string> Base64Decode(std::string_view text);

class Sha256 {
 public:
  Sha256();
  void Update(const void* data, size_t len);
  void Update(std::string_view s) { Update(s.data(), s.size()); }
  // Lowercase hexadecimal digest (64 characters). Call once.
  std::string HexDigest();
  // Turns off the processor's SHA instructions (where they are used), so
  // that tests cover the portable code as well.
  static void UsePortableForTesting(bool on);

 private:
  void Block(const uint8_t* p, size_t blocks);
  uint32_t h_[8];
  uint8_t buf_[64];
  size_t buf_len_ = 0;
  uint64_t total_ = 0;
};

// The revision of content: its lowercase hexadecimal SHA-256 digest.
std::string Revision(std::string_view content);

}  // namespace farhand::server
