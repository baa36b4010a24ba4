// The fake CDN: uploads stored as ciphertext, downloads, raw and streamed
// files; and the helpers shared with the iLink routes.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <utility>

#include "testing/fake_ilink/fake_ilink.h"
#include "testing/fake_ilink/fake_ilink_internal.h"

namespace fake_ilink {

using fake_telegram::HttpRequest;
using fake_telegram::ResponseWriter;

namespace internal {

bool IEq(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

namespace {

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexVal(s[i + 1]) >= 0 && HexVal(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexVal(s[i + 1]) << 4 | HexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> ParseQuery(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view kv = q.substr(0, amp);
    size_t eq = kv.find('=');
    out[Unescape(kv.substr(0, eq))] = eq == std::string_view::npos ? "" : Unescape(kv.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

std::string Hex(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : data) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool Ecb(const std::string& key, const std::string& in, bool encrypt, std::string* out) {
  if (key.size() != 16) return false;
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  if (!c) return false;
  std::string buf(in.size() + 32, '\0');
  int n = 0;
  int tail = 0;
  bool ok = EVP_CipherInit_ex(c, EVP_aes_128_ecb(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                              nullptr, encrypt ? 1 : 0) == 1 &&
            EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(buf.data()), &n,
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) == 1 &&
            EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(buf.data()) + n, &tail) == 1;
  EVP_CIPHER_CTX_free(c);
  if (!ok) return false;
  buf.resize(static_cast<size_t>(n + tail));
  *out = std::move(buf);
  return true;
}

std::string Random(size_t n) {
  std::string out(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n));
  return out;
}


}  // namespace internal

using internal::Base64;
using internal::Ecb;
using internal::Hex;
using internal::HexVal;
using internal::ParseQuery;
using internal::Random;

// ---- uploads ----

void FakeILink::SetUploadFullURL(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->upload_full_url = on;
}
void FakeILink::PushRawUploadURL(std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->raw_upload_urls.push_back(std::move(body));
}
void FakeILink::ScriptUploadStatuses(std::vector<int> statuses) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int s : statuses) st_->upload_statuses.push_back(s);
}
std::vector<Upload> FakeILink::Uploads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->uploads;
}

base::Result<std::string> FakeILink::DecryptUpload(const Upload& u) const {
  std::string key;
  if (u.aeskey_hex.size() != 32) return base::Error::New("fake_ilink: upload has no announced key");
  for (size_t i = 0; i < 32; i += 2) {
    int hi = HexVal(u.aeskey_hex[i]);
    int lo = HexVal(u.aeskey_hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Error::New("fake_ilink: announced key is not hex");
    key.push_back(static_cast<char>(hi << 4 | lo));
  }
  std::string plain;
  if (!Ecb(key, u.ciphertext, false, &plain)) return base::Error::New("fake_ilink: ciphertext does not decrypt");
  return plain;
}

StoredMedia FakeILink::PutEncrypted(const std::string& plaintext) {
  std::string key = Random(16);
  std::string cipher;
  Ecb(key, plaintext, true, &cipher);
  StoredMedia m;
  {
    std::lock_guard<std::mutex> lock(mu_);
    m.encrypted_param = "dl-" + std::to_string(++st_->download_seq) + "/x y";  // needs escaping in URLs
    st_->blobs[m.encrypted_param] = std::move(cipher);
  }
  m.aes_key_hex = Hex(key);
  m.aes_key_base64 = Base64(m.aes_key_hex);
  std::string esc;
  for (unsigned char c : m.encrypted_param) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      esc.push_back(static_cast<char>(c));
    } else {
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      esc += buf;
    }
  }
  m.download_url = cdn_base_url() + "/download?encrypted_query_param=" + esc;
  return m;
}

std::string FakeILink::ServeRaw(const std::string& name, std::string data) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->raw_files[name] = std::move(data);
  return cdn_.base_url() + "/c2c/raw/" + name;
}

std::string FakeILink::ServeZeros(const std::string& name, int64_t size) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->zero_files[name] = size;
  return cdn_.base_url() + "/c2c/zeros/" + name;
}

int FakeILink::downloads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->downloads;
}

void FakeILink::HoldDownloads(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->hold_downloads = on;
  cv_.notify_all();
}

std::vector<Request> FakeILink::Requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->requests;
}

void FakeILink::HandleCDN(const HttpRequest& req, ResponseWriter& w) {
  std::unique_lock<std::mutex> lock(mu_);
  State& s = *st_;
  s.requests.push_back(Request{"cdn", req.method, req.path, req.query, req.headers, req.body});
  cv_.notify_all();
  auto query = ParseQuery(req.query);
  if (req.method == "POST" && req.path == "/c2c/upload") {
    if (!s.upload_statuses.empty()) {
      int status = s.upload_statuses.front();
      s.upload_statuses.pop_front();
      w.Reply(status, "text/plain", "scripted failure", {{"x-error-message", "scripted " + std::to_string(status)}});
      return;
    }
    auto it = s.announced.find(query["encrypted_query_param"]);
    if (it == s.announced.end() || it->second.filekey != query["filekey"]) {
      w.Reply(400, "text/plain", "unknown upload", {{"x-error-message", "unknown upload param"}});
      return;
    }
    if (req.Header("Content-Type") != "application/octet-stream" ||
        static_cast<int64_t>(req.body.size()) != it->second.filesize) {
      w.Reply(400, "text/plain", "bad upload", {{"x-error-message", "size or type mismatch"}});
      return;
    }
    Upload u = it->second;
    u.ciphertext = req.body;
    u.encrypted_param = "dl-" + std::to_string(++s.download_seq);
    s.blobs[u.encrypted_param] = u.ciphertext;
    std::string param = u.encrypted_param;
    s.uploads.push_back(std::move(u));
    cv_.notify_all();
    w.Reply(200, "text/plain", "", {{"x-encrypted-param", param}});
    return;
  }
  if (req.method == "GET" && req.path == "/c2c/download") {
    cv_.wait(lock, [&] { return s.stopping || !s.hold_downloads; });
    auto it = s.blobs.find(query["encrypted_query_param"]);
    if (it == s.blobs.end()) {
      w.Reply(404, "text/plain", "no such object");
      return;
    }
    s.downloads++;
    w.Reply(200, "application/octet-stream", it->second);
    return;
  }
  if (req.method == "GET" && req.path.rfind("/c2c/raw/", 0) == 0) {
    auto it = s.raw_files.find(req.path.substr(std::string("/c2c/raw/").size()));
    if (it == s.raw_files.end()) {
      w.Reply(404, "text/plain", "no such file");
      return;
    }
    s.downloads++;
    w.Reply(200, "application/octet-stream", it->second);
    return;
  }
  if (req.method == "GET" && req.path.rfind("/c2c/zeros/", 0) == 0) {
    auto it = s.zero_files.find(req.path.substr(std::string("/c2c/zeros/").size()));
    if (it == s.zero_files.end()) {
      w.Reply(404, "text/plain", "no such file");
      return;
    }
    s.downloads++;
    int64_t left = it->second;
    lock.unlock();
    // Streamed, never held whole.
    const std::string chunk(1 << 16, '\0');
    if (!w.BeginChunked(200, "application/octet-stream")) return;
    while (left > 0) {
      size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
      if (!w.WriteChunk(std::string_view(chunk).substr(0, n))) return;
      left -= static_cast<int64_t>(n);
    }
    w.EndChunked();
    return;
  }
  w.Reply(404, "text/plain", "no such route");
}

}  // namespace fake_ilink
