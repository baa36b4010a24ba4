// The pieces of WeChat media transfer that need no network: AES-128-ECB with
// PKCS#7 padding (OpenSSL EVP), MD5, the formats of AES key texts, and the
// CDN download and upload URLs. Every object on the WeChat CDN is stored
// encrypted with a per-object 16-byte key; the key travels in the message
// item as text (hex, base64, or base64 of the hex text).
//
// The network side (upload-URL call, CDN upload with retries, download with
// its caps) lives on ilink::Client (client.h).
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace parleyd::ilink {

// The WeChat CDN base used when no override is given.
inline constexpr const char* kDefaultCDNBaseURL = "https://novac2c.cdn.weixin.qq.com/c2c";
// Largest CDN download held in memory (100 MiB).
inline constexpr int64_t kMaxDownloadBytes = 104857600;
// Error bodies of the CDN are cut to this many bytes.
inline constexpr int64_t kMaxCDNErrorBody = 2048;

// PKCS#7 with block size 16: always 1 to 16 padding bytes.
std::string Pkcs7Pad(std::string_view data);
// Errors: "ilink: pkcs7 unpad: bad length", "... bad padding byte %d",
// "... padding exceeds buffer", "... inconsistent padding bytes".
base::Result<std::string> Pkcs7Unpad(std::string_view data);

// AES-128-ECB of the PKCS#7-padded plaintext. The key must be 16 bytes
// ("ilink: AES key must be 16 bytes, got %d").
base::Result<std::string> AesEcbEncrypt(std::string_view key, std::string_view plaintext);
// Decrypts and unpads; the ciphertext must be a non-zero multiple of 16 bytes
// ("ilink: ciphertext length %d is not a multiple of block size").
base::Result<std::string> AesEcbDecrypt(std::string_view key, std::string_view ciphertext);

// Lower-case hexadecimal MD5 of data.
std::string MD5Hex(std::string_view data);

// Lower-case hex / standard base64 (with padding).
std::string HexEncode(std::string_view data);
std::string Base64Encode(std::string_view data);
// Strict decoders: false on any invalid character or length.
bool HexDecode(std::string_view text, std::string* out);
// padded: the length must be a multiple of 4 with correct "=" padding;
// unpadded: no "=" at all and a length that is not 1 modulo 4.
bool Base64Decode(std::string_view text, bool padded, std::string* out);

// A key text as the platform sends it: 32 hex digits (either case), standard
// base64 of the 16 raw bytes (with or without padding), or base64 of the 32
// hex digits. Returns the 16 raw bytes.
base::Result<std::string> ParseAESKey(std::string_view text);
// The key text sent to peers: standard base64 of the key's 32 lower-case hex
// digits (44 characters).
std::string EncodeAESKeyBase64(std::string_view key);

// base + "/download?encrypted_query_param=" + escaped param; an empty base is
// kDefaultCDNBaseURL.
std::string BuildCDNDownloadURL(std::string_view cdn_base, std::string_view encrypted_query_param);
// base + "/upload?encrypted_query_param=...&filekey=..." (keys sorted).
std::string BuildCDNUploadURL(std::string_view cdn_base, std::string_view encrypted_query_param,
                              std::string_view filekey);
// Query escaping of one value (space as "+", unreserved characters kept).
std::string QueryEscape(std::string_view s);

// n cryptographically random bytes (OpenSSL RAND_bytes).
base::Result<std::string> RandomBytes(size_t n);

}  // namespace parleyd::ilink
