// Media through the fake CDN: uploads that the fake decrypts on its own,
// retry rules, upload-URL replies, downloads with their caps and refusals.
#include <gtest/gtest.h>

#include "parleyd/ilink/client.h"
#include "parleyd/ilink/media.h"
#include "testing/capture_logger/capture_logger.h"
#include "testing/fake_ilink/fake_ilink.h"

namespace parleyd::ilink {
namespace {

using namespace std::chrono_literals;

class ILinkMediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(fake_.Start());
    Options o;
    o.logger = log_;
    o.api_base_url = fake_.api_base_url();
    o.cdn_base_url = fake_.cdn_base_url();
    o.upload_retry_step = 20ms;
    c_ = Client::Restore({fake_.bot_token(), fake_.bot_id(), fake_.user_id(), fake_.api_base_url()}, o);
  }
  int Logged(const std::string& level, const std::string& msg) {
    int n = 0;
    for (const auto& l : log_->At(level)) n += l.msg == msg;
    return n;
  }
  int CDNUploads() {
    int n = 0;
    for (auto& r : fake_.Requests()) n += r.server == "cdn" && r.path == "/c2c/upload";
    return n;
  }
  static std::string Bytes(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    return s;
  }

  base::Ctx ctx_ = base::Background();
  fake_ilink::FakeILink fake_;
  std::shared_ptr<fakes::CaptureLogger> log_ = std::make_shared<fakes::CaptureLogger>();
  std::shared_ptr<Client> c_;
};

TEST_F(ILinkMediaTest, SentImageDecryptsToTheOriginalBytes) {
  const std::string png = "\x89PNG\r\n\x1a\n" + Bytes(5000);
  auto id = c_->SendImage(ctx_, "alice", png, "ctx-a");
  ASSERT_TRUE(id.ok()) << id.error().message();

  auto ups = fake_.Uploads();
  ASSERT_EQ(ups.size(), 1u);
  const auto& u = ups[0];
  auto plain = fake_.DecryptUpload(u);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, png);
  EXPECT_EQ(u.media_type, kMediaImage);
  EXPECT_EQ(u.to_user_id, "alice");
  EXPECT_EQ(u.rawsize, static_cast<int64_t>(png.size()));
  EXPECT_EQ(u.rawfilemd5, MD5Hex(png));
  EXPECT_EQ(u.filesize, static_cast<int64_t>((png.size() / 16 + 1) * 16));
  EXPECT_TRUE(std::all_of(u.filekey.begin(), u.filekey.end(), [](char ch) { return std::isxdigit(ch) && !std::isupper(ch); }));
  EXPECT_EQ(u.filekey.size(), 32u);

  auto sent = fake_.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client_id, *id);
  EXPECT_EQ(sent[0].context_token, "ctx-a");
  const auto& item = sent[0].msg["item_list"][0];
  EXPECT_EQ(item["type"], 2);
  const auto& media = item["image_item"]["media"];
  EXPECT_EQ(media["encrypt_query_param"], u.encrypted_param);
  EXPECT_EQ(media["aes_key"], Base64Encode(u.aeskey_hex));
  EXPECT_EQ(media["encrypt_type"], 1);
  EXPECT_EQ(item["image_item"]["mid_size"], u.filesize);
  EXPECT_EQ(item["image_item"]["hd_size"], u.filesize);

  // What a peer would do with the message: download and decrypt.
  auto back = c_->DownloadAndDecrypt(
      ctx_, BuildCDNDownloadURL(fake_.cdn_base_url(), media["encrypt_query_param"].get<std::string>()),
      media["aes_key"].get<std::string>());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, png);

  // The announced upload request itself.
  for (auto& r : fake_.Requests()) {
    if (r.path != "/ilink/bot/getuploadurl") continue;
    auto body = base::ParseJSON(r.body);
    EXPECT_EQ((*body)["no_need_thumb"], true);
    EXPECT_FALSE(body->contains("thumb_rawsize"));
  }
}

TEST_F(ILinkMediaTest, SentFileCarriesNameSizeAndDigest) {
  const std::string data = Bytes(32);  // a whole number of blocks: one padding block more
  fake_.SetUploadFullURL(true);
  ASSERT_TRUE(c_->SendFile(ctx_, "bob", data, "/tmp/some dir/report.pdf", "").ok());
  ASSERT_TRUE(c_->SendFile(ctx_, "bob", "x", "", "").ok());
  auto sent = fake_.Sent();
  ASSERT_EQ(sent.size(), 2u);
  const auto& f = sent[0].msg["item_list"][0];
  EXPECT_EQ(f["type"], 4);
  EXPECT_EQ(f["file_item"]["file_name"], "report.pdf");
  EXPECT_EQ(f["file_item"]["md5"], MD5Hex(data));
  EXPECT_EQ(f["file_item"]["len"], "32");
  EXPECT_FALSE(sent[0].msg.contains("context_token"));
  EXPECT_EQ(sent[1].msg["item_list"][0]["file_item"]["file_name"], "file.bin");
  auto ups = fake_.Uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].media_type, kMediaFile);
  EXPECT_EQ(ups[0].filesize, 48);
  EXPECT_EQ(*fake_.DecryptUpload(ups[0]), data);
  EXPECT_EQ(ups[1].filesize, 16);

  struct Case {
    std::string peer, data, want;
  };
  for (const Case& cs : {Case{"", "x", "ilink: SendFile: PeerUserID required"},
                         Case{"p", "", "ilink: SendFile: empty plaintext"}}) {
    auto r = c_->SendFile(ctx_, cs.peer, cs.data, "a", "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), cs.want);
  }
  for (const Case& cs : {Case{"", "x", "ilink: SendImage: PeerUserID required"},
                         Case{"p", "", "ilink: SendImage: empty plaintext"}}) {
    auto r = c_->SendImage(ctx_, cs.peer, cs.data, "");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), cs.want);
  }
}

TEST_F(ILinkMediaTest, UploadRetriesServerErrorsOnly) {
  // 503, 503, then success: three attempts with pauses of one and two steps.
  fake_.ScriptUploadStatuses({503, 503});
  auto start = std::chrono::steady_clock::now();
  auto ok = c_->SendImage(ctx_, "p", "img", "");
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 60ms);
  EXPECT_EQ(CDNUploads(), 3);
  EXPECT_EQ(Logged("warn", "cdn upload 5xx, retrying"), 2);

  // A client error ends at once.
  fake_.ScriptUploadStatuses({403});
  auto refused = c_->SendImage(ctx_, "p", "img", "");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "ilink: cdn upload HTTP 403 (scripted 403)");
  EXPECT_EQ(CDNUploads(), 4);

  // Three server errors use up the attempts.
  fake_.ScriptUploadStatuses({500, 502, 503});
  auto gave_up = c_->SendImage(ctx_, "p", "img", "");
  ASSERT_FALSE(gave_up.ok());
  EXPECT_EQ(gave_up.error().message(), "ilink: cdn upload HTTP 503 (scripted 503)");
  EXPECT_EQ(CDNUploads(), 7);

  // Success without the parameter header.
  fake_.ScriptUploadStatuses({200});
  auto no_header = c_->SendImage(ctx_, "p", "img", "");
  ASSERT_FALSE(no_header.ok());
  EXPECT_EQ(no_header.error().message(), R"(ilink: cdn upload OK but missing x-encrypted-param header (err="scripted 200"))");
  EXPECT_EQ(fake_.Sent().size(), 1u);  // only the first image was sent

  // Transport failures are retried too, then reported.
  auto down = c_->UploadCiphertext(ctx_, "http://127.0.0.1:1/c2c/upload?x=1", std::string(16, 'c'));
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("ilink: cdn upload transport: ", 0), 0u) << down.error().message();
  EXPECT_EQ(Logged("warn", "cdn upload transport error"), 3);

  auto no_url = c_->UploadCiphertext(ctx_, "", "x");
  ASSERT_FALSE(no_url.ok());
  EXPECT_EQ(no_url.error().message(), "ilink: upload url required");
}

TEST_F(ILinkMediaTest, UploadURLReplies) {
  const std::string long_junk(600, 'j');
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case cases[] = {
      {long_junk, "ilink: unmarshal getuploadurl response \"" + std::string(512, 'j') + "\xE2\x80\xA6\": invalid JSON"},
      {R"({"ret":-1,"errcode":-5,"errmsg":"no"})",
       R"(ilink: getuploadurl ret=-1 errcode=-5 errmsg="no" rawResponse={"ret":-1,"errcode":-5,"errmsg":"no"})"},
      {R"({"ret":0})", R"(ilink: getuploadurl returned no upload url (rawResponse={"ret":0}))"},
      {R"({"ret":"0"})", "ilink: unmarshal getuploadurl response \"{\\\"ret\\\":\\\"0\\\"}\": "},
  };
  for (const Case& cs : cases) {
    fake_.PushRawUploadURL(cs.raw);
    auto r = c_->SendFile(ctx_, "p", "data", "a.txt", "");
    ASSERT_FALSE(r.ok()) << cs.raw;
    EXPECT_EQ(r.error().message().rfind(cs.want, 0), 0u) << r.error().message();
  }
  EXPECT_EQ(Logged("warn", "ilink getuploadurl returned no upload url"), 1);
  EXPECT_TRUE(fake_.Sent().empty());
}

TEST_F(ILinkMediaTest, DownloadDecryptsWithEveryKeyForm) {
  const std::string img = Bytes(3000);
  auto stored = fake_.PutEncrypted(img);
  std::string raw_key;
  ASSERT_TRUE(HexDecode(stored.aes_key_hex, &raw_key));
  for (const std::string& key : {stored.aes_key_hex, stored.aes_key_base64, Base64Encode(raw_key)}) {
    auto r = c_->DownloadAndDecrypt(ctx_, stored.download_url, key);
    ASSERT_TRUE(r.ok()) << key << ": " << r.error().message();
    EXPECT_EQ(*r, img);
  }
  // A download URL built from the parameter (escaped) reaches the same object.
  auto built = c_->DownloadAndDecrypt(ctx_, BuildCDNDownloadURL(fake_.cdn_base_url(), stored.encrypted_param),
                                      stored.aes_key_base64);
  ASSERT_TRUE(built.ok()) << built.error().message();
  EXPECT_EQ(*built, img);
  // No key: the body as it came.
  auto cipher = c_->DownloadAndDecrypt(ctx_, stored.download_url, "");
  ASSERT_TRUE(cipher.ok());
  EXPECT_EQ(cipher->size(), (img.size() / 16 + 1) * 16);

  auto wrong = c_->DownloadAndDecrypt(ctx_, stored.download_url, std::string(32, '0'));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().message().rfind("ilink: aes decrypt: ilink: pkcs7 unpad: ", 0), 0u)
      << wrong.error().message();
  auto bad_key = c_->DownloadAndDecrypt(ctx_, stored.download_url, "??");
  ASSERT_FALSE(bad_key.ok());
  EXPECT_EQ(bad_key.error().message().rfind("ilink: AES key is neither hex nor base64", 0), 0u);
}

TEST_F(ILinkMediaTest, DownloadRefusalsAndCaps) {
  // An item's own URL: plain http(s) is fetched; other schemes never are.
  auto url = fake_.ServeRaw("pic.jpg", "plain bytes");
  auto plain = c_->DownloadAndDecrypt(ctx_, url, "");
  ASSERT_TRUE(plain.ok()) << plain.error().message();
  EXPECT_EQ(*plain, "plain bytes");
  const int before = fake_.downloads();
  for (const std::string& u : {std::string("file:///etc/passwd"), std::string("ftp://127.0.0.1/x"),
                               std::string("gopher://127.0.0.1:70/x"), std::string("/c2c/raw/pic.jpg"),
                               std::string("httpx://h/x")}) {
    auto r = c_->DownloadAndDecrypt(ctx_, u, "");
    ASSERT_FALSE(r.ok()) << u;
    EXPECT_EQ(r.error().message(), "ilink: download url must use http or https") << u;
  }
  EXPECT_EQ(fake_.downloads(), before);
  EXPECT_EQ(c_->DownloadAndDecrypt(ctx_, "", "").error().message(), "ilink: download url required");

  auto missing = c_->DownloadAndDecrypt(ctx_, BuildCDNDownloadURL(fake_.cdn_base_url(), "nope"), "");
  ASSERT_FALSE(missing.ok());
  const HTTPError* he = missing.error().As<HTTPError>();
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->label, "cdn download");
  EXPECT_EQ(he->status, 404);
  EXPECT_EQ(missing.error().message(), "ilink: cdn download HTTP 404: no such object");

  auto down = c_->DownloadAndDecrypt(ctx_, "http://127.0.0.1:1/x", "");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().message().rfind("ilink: cdn download: ", 0), 0u);

  // 100 MiB is the most held in memory: at the cap is fine, one byte more is not.
  auto at_cap = c_->DownloadAndDecrypt(ctx_, fake_.ServeZeros("cap", kMaxDownloadBytes), "");
  ASSERT_TRUE(at_cap.ok()) << at_cap.error().message();
  EXPECT_EQ(static_cast<int64_t>(at_cap->size()), kMaxDownloadBytes);
  auto over = c_->DownloadAndDecrypt(ctx_, fake_.ServeZeros("over", kMaxDownloadBytes + 1), "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "ilink: cdn download exceeds 104857600-byte cap");
}

}  // namespace
}  // namespace parleyd::ilink
