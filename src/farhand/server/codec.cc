#include "farhand/server/codec.h"

#include <atomic>
#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#define FARHAND_SHA_NI 1
#endif

namespace farhand::server {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Decoding table: 0..63 for alphabet bytes, 64 for '=', 255 otherwise.
struct DecodeTable {
  uint8_t v[256];
  DecodeTable() {
    memset(v, 255, sizeof v);
    for (int i = 0; i < 64; i++) v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
    v[static_cast<uint8_t>('=')] = 64;
  }
};
const DecodeTable kDecode;

#ifdef FARHAND_SHA_NI
// SHA-256 blocks with the x86 SHA extensions. The state is kept in the
// ABEF/CDGH register layout the instructions use; message words are
// scheduled four at a time with sha256msg1/sha256msg2.
__attribute__((target("sha,sse4.1"))) void BlocksShaNi(uint32_t state[8], const uint8_t* p, size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);           // CDAB
  state1 = _mm_shuffle_epi32(state1, 0x1B);     // EFGH
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);  // CDGH
  for (; blocks > 0; blocks--, p += 64) {
    const __m128i abef = state0, cdgh = state1;
    __m128i w[4];
#pragma GCC unroll 16
    for (int g = 0; g < 16; g++) {
      if (g < 4) w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * g)), mask);
      __m128i msg = _mm_add_epi32(w[g % 4], _mm_loadu_si128(reinterpret_cast<const __m128i*>(&kK[4 * g])));
      state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
      if (g >= 3 && g <= 14) {
        __m128i t = _mm_alignr_epi8(w[g % 4], w[(g + 3) % 4], 4);
        w[(g + 1) % 4] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) % 4], t), w[g % 4]);
      }
      msg = _mm_shuffle_epi32(msg, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, msg);
      if (g >= 1 && g <= 12) w[(g + 3) % 4] = _mm_sha256msg1_epu32(w[(g + 3) % 4], w[g % 4]);
    }
    state0 = _mm_add_epi32(state0, abef);
    state1 = _mm_add_epi32(state1, cdgh);
  }
  tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // ABEF
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}

std::atomic<bool> force_portable{false};

bool HaveShaNi() {
  if (force_portable.load(std::memory_order_relaxed)) return false;
  static const bool have = [] {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & (1u << 19))) return false;  // SSE4.1
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (b & (1u << 29)) != 0;  // SHA
  }();
  return have;
}
#endif

}  // namespace

size_t Base64EncodeTo(const void* data, size_t n, char* o) {
  // Two output characters per 12 input bits from one table.
  static const auto* pairs = [] {
    auto* t = new uint16_t[4096];
    for (int i = 0; i < 4096; i++) {
      char two[2] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
      memcpy(&t[i], two, 2);
    }
    return t;
  }();
  const auto* in = static_cast<const uint8_t*>(data);
  char* start = o;
  size_t i = 0;
  for (; i + 12 <= n; i += 12, o += 16) {
    for (int k = 0; k < 4; k++) {
      const uint8_t* p = in + i + 3 * k;
      uint32_t v = (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
      memcpy(o + 4 * k, &pairs[v >> 12], 2);
      memcpy(o + 4 * k + 2, &pairs[v & 4095], 2);
    }
  }
  for (; i + 3 <= n; i += 3, o += 4) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8) | in[i + 2];
    memcpy(o, &pairs[v >> 12], 2);
    memcpy(o + 2, &pairs[v & 4095], 2);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t(in[i]) << 16;
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = '=';
    o[3] = '=';
    o += 4;
  } else if (n - i == 2) {
    uint32_t v = (uint32_t(in[i]) << 16) | (uint32_t(in[i + 1]) << 8);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = '=';
    o += 4;
  }
  return static_cast<size_t>(o - start);
}

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.resize(Base64Size(data.size()));
  Base64EncodeTo(data.data(), data.size(), out.data());
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint8_t quad[4];
  int q = 0;
  bool finished = false;  // padding seen: only line breaks may follow
  for (char ch : text) {
    if (ch == '\n' || ch == '\r') continue;
    if (finished) return std::nullopt;
    uint8_t v = kDecode.v[static_cast<uint8_t>(ch)];
    if (v == 255) return std::nullopt;
    quad[q++] = v;
    if (q < 4) continue;
    q = 0;
    if (quad[0] == 64 || quad[1] == 64) return std::nullopt;
    if (quad[2] == 64) {
      if (quad[3] != 64) return std::nullopt;
      out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
      finished = true;
    } else if (quad[3] == 64) {
      out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back(static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2)));
      finished = true;
    } else {
      out.push_back(static_cast<char>((quad[0] << 2) | (quad[1] >> 4)));
      out.push_back(static_cast<char>(((quad[1] & 15) << 4) | (quad[2] >> 2)));
      out.push_back(static_cast<char>(((quad[2] & 3) << 6) | quad[3]));
    }
  }
  if (q != 0) return std::nullopt;
  return out;
}

Sha256::Sha256()
    : h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Block(const uint8_t* p, size_t blocks) {
#ifdef FARHAND_SHA_NI
  if (HaveShaNi()) {
    BlocksShaNi(h_, p, blocks);
    return;
  }
#endif
  for (; blocks > 0; blocks--, p += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
      w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) |
             p[4 * i + 3];
    }
    for (int i = 16; i < 64; i++) {
      uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; i++) {
      uint32_t S1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      uint32_t ch = (e & f) ^ (~e & g);
      uint32_t t1 = h + S1 + ch + kK[i] + w[i];
      uint32_t S0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      uint32_t t2 = S0 + maj;
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a;
    h_[1] += b;
    h_[2] += c;
    h_[3] += d;
    h_[4] += e;
    h_[5] += f;
    h_[6] += g;
    h_[7] += h;
  }
}

void Sha256::Update(const void* data, size_t len) {
  const auto* p = static_cast<const uint8_t*>(data);
  total_ += len;
  if (buf_len_ > 0) {
    size_t take = std::min(len, 64 - buf_len_);
    memcpy(buf_ + buf_len_, p, take);
    buf_len_ += take;
    p += take;
    len -= take;
    if (buf_len_ < 64) return;
    Block(buf_, 1);
    buf_len_ = 0;
  }
  if (len >= 64) {
    Block(p, len / 64);
    p += len / 64 * 64;
    len %= 64;
  }
  if (len > 0) {
    memcpy(buf_, p, len);
    buf_len_ = len;
  }
}

std::string Sha256::HexDigest() {
  uint64_t bits = total_ * 8;
  uint8_t pad[72] = {0x80};
  size_t pad_len = (buf_len_ < 56) ? 56 - buf_len_ : 120 - buf_len_;
  Update(pad, pad_len);
  uint8_t len_be[8];
  for (int i = 0; i < 8; i++) len_be[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  Update(len_be, 8);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint32_t v : h_) {
    for (int s = 28; s >= 0; s -= 4) out.push_back(kHex[(v >> s) & 15]);
  }
  return out;
}

void Sha256::UsePortableForTesting(bool on) {
#ifdef FARHAND_SHA_NI
  force_portable.store(on);
#else
  (void)on;
#endif
}

std::string Revision(std::string_view content) {
  Sha256 h;
  h.Update(content);
  return h.HexDigest();
}

}  // namespace farhand::server
