// Known-answer tests of the crypto and key formats, and the CDN URL builders.
#include "parleyd/ilink/media.h"

#include <gtest/gtest.h>

#include <string>

namespace parleyd::ilink {
namespace {

std::string Unhex(const std::string& hex) {
  std::string out;
  EXPECT_TRUE(HexDecode(hex, &out)) << hex;
  return out;
}

// NIST SP 800-38A, F.1.1 ECB-AES128.
const char* const kKey = "2b7e151628aed2a6abf7158809cf4f3c";
const char* const kPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const char* const kCipher =
    "3ad77bb40d7a3660a89ecaf32466ef97f5d3d58503b9699de785895a96fdbaaf"
    "43b1cd7f598ece23881b00e3ed0306887b0c785e27e8ad3f8223207104725dd4";
// The same key over one block of PKCS#7 padding (16 bytes of 0x10).
const char* const kPadBlock = "a254be88e037ddd9d79fb6411c3f9df8";

TEST(AesEcb, KnownAnswers) {
  // SP 800-38A: four blocks, plus the padding block PKCS#7 adds to a whole
  // number of blocks.
  auto enc = AesEcbEncrypt(Unhex(kKey), Unhex(kPlain));
  ASSERT_TRUE(enc.ok()) << enc.error().message();
  EXPECT_EQ(HexEncode(*enc), std::string(kCipher) + kPadBlock);
  auto dec = AesEcbDecrypt(Unhex(kKey), Unhex(std::string(kCipher) + kPadBlock));
  ASSERT_TRUE(dec.ok()) << dec.error().message();
  EXPECT_EQ(HexEncode(*dec), kPlain);

  // FIPS-197 appendix C.1, first block of the padded output.
  auto fips = AesEcbEncrypt(Unhex("000102030405060708090a0b0c0d0e0f"), Unhex("00112233445566778899aabbccddeeff"));
  ASSERT_TRUE(fips.ok());
  EXPECT_EQ(HexEncode(fips->substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(AesEcb, CiphertextLengthAndRoundTrip) {
  std::string key = Unhex(kKey);
  for (size_t n : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
    std::string plain(n, '\0');
    for (size_t i = 0; i < n; i++) plain[i] = static_cast<char>(i * 7 + 3);
    auto enc = AesEcbEncrypt(key, plain);
    ASSERT_TRUE(enc.ok());
    EXPECT_EQ(enc->size(), (n / 16 + 1) * 16) << n;  // 0 -> 16, 16 -> 32
    auto dec = AesEcbDecrypt(key, *enc);
    ASSERT_TRUE(dec.ok()) << dec.error().message();
    EXPECT_EQ(*dec, plain);
  }
}

TEST(AesEcb, Refusals) {
  std::string key = Unhex(kKey);
  struct Case {
    std::string key;
    std::string cipher;
    std::string want;
  };
  // A block whose last plaintext byte is 17 (decrypts, then fails to unpad).
  auto block17 = [&] {
    std::string b(16, 'x');
    b[15] = 17;
    auto raw = AesEcbEncrypt(key, b);  // two blocks: b, then padding
    return raw->substr(0, 16);
  }();
  const Case cases[] = {
      {"short", std::string(16, 'a'), "ilink: AES key must be 16 bytes, got 5"},
      {key, std::string(17, 'a'), "ilink: ciphertext length 17 is not a multiple of block size"},
      {key, "", "ilink: ciphertext length 0 is not a multiple of block size"},
      {key, block17, "ilink: pkcs7 unpad: bad padding byte 17"},
  };
  for (const Case& c : cases) {
    auto r = AesEcbDecrypt(c.key, c.cipher);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
  auto e = AesEcbEncrypt(std::string(32, 'k'), "x");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "ilink: AES key must be 16 bytes, got 32");
}

TEST(Pkcs7, PadAndUnpad) {
  EXPECT_EQ(Pkcs7Pad(""), std::string(16, '\x10'));
  EXPECT_EQ(Pkcs7Pad("abc"), "abc" + std::string(13, '\x0d'));
  EXPECT_EQ(Pkcs7Pad(std::string(15, 'a')), std::string(15, 'a') + "\x01");
  EXPECT_EQ(Pkcs7Pad(std::string(16, 'a')), std::string(16, 'a') + std::string(16, '\x10'));

  struct Case {
    std::string in;
    std::string want;  // plaintext, or the error text when it starts with "ilink:"
  };
  const Case cases[] = {
      {std::string(16, '\x10'), ""},
      {std::string(15, 'a') + "\x01", std::string(15, 'a')},
      {std::string(13, 'a') + "\x03\x03\x03", std::string(13, 'a')},
      {"", "ilink: pkcs7 unpad: bad length"},
      {std::string(15, 'a'), "ilink: pkcs7 unpad: bad length"},
      {std::string(15, 'a') + '\0', "ilink: pkcs7 unpad: bad padding byte 0"},
      {std::string(15, 'a') + "\x11", "ilink: pkcs7 unpad: bad padding byte 17"},
      {std::string(15, 'a') + "\xff", "ilink: pkcs7 unpad: bad padding byte 255"},
      {std::string(13, 'a') + "\x02\x03\x03", "ilink: pkcs7 unpad: inconsistent padding bytes"},
      {std::string(31, '\x10') + "\x10", std::string(16, '\x10')},
  };
  for (const Case& c : cases) {
    auto r = Pkcs7Unpad(c.in);
    if (c.want.rfind("ilink:", 0) == 0) {
      ASSERT_FALSE(r.ok()) << HexEncode(c.in);
      EXPECT_EQ(r.error().message(), c.want);
    } else {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(MD5, RFC1321Suite) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(MD5Hex(in), want) << in;
}

TEST(AESKey, FormatsParseToTheSameKey) {
  const std::string raw = Unhex("00112233445566778899aabbccddeeff");
  const std::string hex = "00112233445566778899aabbccddeeff";
  const std::string b64 = Base64Encode(raw);  // 24 characters with padding
  ASSERT_EQ(b64, "ABEiM0RVZneImaq7zN3u/w==");
  const std::string hexb64 = Base64Encode(hex);  // what peers get
  const std::string inputs[] = {
      hex,
      "00112233445566778899AABBCCDDEEFF",
      b64,
      "ABEiM0RVZneImaq7zN3u/w",  // without padding
      hexb64,
      hexb64.substr(0, hexb64.find('=')),  // the same without its padding
  };
  for (const std::string& in : inputs) {
    auto k = ParseAESKey(in);
    ASSERT_TRUE(k.ok()) << in << ": " << k.error().message();
    EXPECT_EQ(*k, raw) << in;
  }
  EXPECT_EQ(EncodeAESKeyBase64(raw), "MDAxMTIyMzM0NDU1NjY3Nzg4OTlhYWJiY2NkZGVlZmY=");
  EXPECT_EQ(EncodeAESKeyBase64(raw).size(), 44u);
  EXPECT_EQ(*ParseAESKey(EncodeAESKeyBase64(raw)), raw);
}

TEST(AESKey, Refusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "ilink: AES key is empty"},
      {"not base64!", "ilink: AES key is neither hex nor base64: illegal base64 data at input byte 3"},
      {"QUJD", "ilink: AES key has unexpected length 3"},
      // base64 of 32 bytes that are not hex digits
      {Base64Encode(std::string(32, 'z')), "ilink: AES key has unexpected length 32"},
      // 29 characters: no base64 length fits
      {std::string(29, 'a'), "ilink: AES key is neither hex nor base64: illegal base64 data at input byte 28"},
      {std::string(31, 'a'), "ilink: AES key has unexpected length 23"},
  };
  for (const auto& [in, want] : cases) {
    auto k = ParseAESKey(in);
    ASSERT_FALSE(k.ok()) << in;
    EXPECT_EQ(k.error().message(), want);
  }
}

TEST(Base64, StrictDecoding) {
  std::string out;
  EXPECT_TRUE(Base64Decode("", true, &out));
  EXPECT_TRUE(Base64Decode("Zm9vYg==", true, &out));
  EXPECT_EQ(out, "foob");
  EXPECT_FALSE(Base64Decode("Zm9vYg=", true, &out));
  EXPECT_FALSE(Base64Decode("Zm9vYg", true, &out));
  EXPECT_TRUE(Base64Decode("Zm9vYg", false, &out));
  EXPECT_EQ(out, "foob");
  EXPECT_FALSE(Base64Decode("Zm9vY", false, &out));
  EXPECT_FALSE(Base64Decode("Zm9v\n", false, &out));
}

TEST(CDNURL, Builders) {
  EXPECT_EQ(BuildCDNDownloadURL("", "a b/c+d=="),
            "https://novac2c.cdn.weixin.qq.com/c2c/download?encrypted_query_param=a+b%2Fc%2Bd%3D%3D");
  EXPECT_EQ(BuildCDNDownloadURL("http://127.0.0.1:9/c2c", "x"), "http://127.0.0.1:9/c2c/download?encrypted_query_param=x");
  EXPECT_EQ(BuildCDNUploadURL("", "p&q", "0123abcd"),
            "https://novac2c.cdn.weixin.qq.com/c2c/upload?encrypted_query_param=p%26q&filekey=0123abcd");
  EXPECT_EQ(BuildCDNUploadURL("http://h/c2c", "p", "k"), "http://h/c2c/upload?encrypted_query_param=p&filekey=k");
}

TEST(Random, FreshBytes) {
  auto a = RandomBytes(16);
  auto b = RandomBytes(16);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 16u);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace parleyd::ilink
