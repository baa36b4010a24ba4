// AES-128-ECB with PKCS#7, MD5, key texts and CDN URLs.
#include "parleyd/ilink/media.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>

namespace parleyd::ilink {

using base::Error;

namespace {

constexpr size_t kBlock = 16;

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "openssl failure";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// One pass of AES-128-ECB without padding over whole blocks.
base::Result<std::string> EcbRaw(std::string_view key, std::string_view in, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CtxFree> c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(c.get(), 0) != 1) {
    return Error::New("ilink: new AES cipher: " + OpenSSLError());
  }
  std::string out(in.size() + kBlock, '\0');
  int n = 0;
  int tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // EVP lengths are int: feed at most 1 GiB per call.
  size_t done = 0;
  size_t written = 0;
  while (done < in.size()) {
    size_t chunk = std::min<size_t>(in.size() - done, size_t{1} << 30);
    if (EVP_CipherUpdate(c.get(), o + written, &n, reinterpret_cast<const unsigned char*>(in.data() + done),
                         static_cast<int>(chunk)) != 1) {
      return Error::New("ilink: new AES cipher: " + OpenSSLError());
    }
    done += chunk;
    written += static_cast<size_t>(n);
  }
  if (EVP_CipherFinal_ex(c.get(), o + written, &tail) != 1) {
    return Error::New("ilink: new AES cipher: " + OpenSSLError());
  }
  out.resize(written + static_cast<size_t>(tail));
  return out;
}

Error KeySizeError(size_t n) { return Error::New("ilink: AES key must be 16 bytes, got " + std::to_string(n)); }

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) { return HexVal(c) >= 0; });
}

int B64Val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Pkcs7Pad(std::string_view data) {
  size_t pad = kBlock - data.size() % kBlock;
  std::string out(data);
  out.append(pad, static_cast<char>(pad));
  return out;
}

base::Result<std::string> Pkcs7Unpad(std::string_view data) {
  if (data.empty() || data.size() % kBlock != 0) return Error::New("ilink: pkcs7 unpad: bad length");
  auto pad = static_cast<unsigned char>(data.back());
  if (pad == 0 || pad > kBlock) return Error::New("ilink: pkcs7 unpad: bad padding byte " + std::to_string(pad));
  if (pad > data.size()) return Error::New("ilink: pkcs7 unpad: padding exceeds buffer");
  for (size_t i = data.size() - pad; i < data.size(); i++) {
    if (static_cast<unsigned char>(data[i]) != pad) return Error::New("ilink: pkcs7 unpad: inconsistent padding bytes");
  }
  return std::string(data.substr(0, data.size() - pad));
}

base::Result<std::string> AesEcbEncrypt(std::string_view key, std::string_view plaintext) {
  if (key.size() != kBlock) return KeySizeError(key.size());
  return EcbRaw(key, Pkcs7Pad(plaintext), true);
}

base::Result<std::string> AesEcbDecrypt(std::string_view key, std::string_view ciphertext) {
  if (key.size() != kBlock) return KeySizeError(key.size());
  if (ciphertext.empty() || ciphertext.size() % kBlock != 0) {
    return Error::New("ilink: ciphertext length " + std::to_string(ciphertext.size()) +
                      " is not a multiple of block size");
  }
  base::Result<std::string> plain = EcbRaw(key, ciphertext, false);
  if (!plain.ok()) return plain.error();
  return Pkcs7Unpad(*plain);
}

std::string MD5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr) != 1) return "";
  return HexEncode(std::string_view(reinterpret_cast<const char*>(md), n));
}

std::string HexEncode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

bool HexDecode(std::string_view text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  std::string r;
  r.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = HexVal(text[i]);
    int lo = HexVal(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    r.push_back(static_cast<char>(hi << 4 | lo));
  }
  *out = std::move(r);
  return true;
}

std::string Base64Encode(std::string_view data) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8 | uint8_t(data[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.append("==");
  } else if (rest == 2) {
    uint32_t v = uint32_t(uint8_t(data[i])) << 16 | uint32_t(uint8_t(data[i + 1])) << 8;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

bool Base64Decode(std::string_view text, bool padded, std::string* out) {
  size_t pad = 0;
  if (padded) {
    if (text.size() % 4 != 0) return false;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') pad++;
    text.remove_suffix(pad);
  } else if (text.size() % 4 == 1) {
    return false;
  }
  std::string r;
  r.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = B64Val(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      r.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  *out = std::move(r);
  return true;
}

base::Result<std::string> ParseAESKey(std::string_view text) {
  if (text.empty()) return Error::New("ilink: AES key is empty");
  std::string raw;
  if (IsHex32(text)) {
    HexDecode(text, &raw);
    return raw;
  }
  if (!Base64Decode(text, true, &raw)) {
    std::string_view stripped = text;
    while (!stripped.empty() && stripped.back() == '=') stripped.remove_suffix(1);
    if (!Base64Decode(stripped, false, &raw)) {
      // Where the decoder gave up: the first character outside the alphabet,
      // else the lone last character of a bad length.
      size_t at = stripped.size() == 0 ? 0 : stripped.size() - 1;
      for (size_t i = 0; i < stripped.size(); i++) {
        if (B64Val(stripped[i]) < 0) {
          at = i;
          break;
        }
      }
      return Error::New("ilink: AES key is neither hex nor base64: illegal base64 data at input byte " +
                        std::to_string(at));
    }
  }
  if (raw.size() == 16) return raw;
  if (raw.size() == 32 && IsHex32(raw)) {
    std::string key;
    HexDecode(raw, &key);
    return key;
  }
  return Error::New("ilink: AES key has unexpected length " + std::to_string(raw.size()));
}

std::string EncodeAESKeyBase64(std::string_view key) { return Base64Encode(HexEncode(key)); }

std::string QueryEscape(std::string_view s) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

std::string BuildCDNDownloadURL(std::string_view cdn_base, std::string_view encrypted_query_param) {
  std::string base(cdn_base.empty() ? std::string_view(kDefaultCDNBaseURL) : cdn_base);
  return base + "/download?encrypted_query_param=" + QueryEscape(encrypted_query_param);
}

std::string BuildCDNUploadURL(std::string_view cdn_base, std::string_view encrypted_query_param,
                              std::string_view filekey) {
  std::string base(cdn_base.empty() ? std::string_view(kDefaultCDNBaseURL) : cdn_base);
  // Keys in sorted order: encrypted_query_param before filekey.
  return base + "/upload?encrypted_query_param=" + QueryEscape(encrypted_query_param) +
         "&filekey=" + QueryEscape(filekey);
}

base::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New(OpenSSLError());
  }
  return out;
}

}  // namespace parleyd::ilink
