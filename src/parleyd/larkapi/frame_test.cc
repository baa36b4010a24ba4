#include "parleyd/larkapi/frame.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "parleyd/larkapi/event.h"
#include "parleyd/larkapi/ws_client.h"

namespace parleyd::larkapi {
namespace {

using namespace std::chrono_literals;

TEST(FrameTest, RoundTripKeepsEveryField) {
  Frame f;
  f.seq_id = 12345678901234ull;
  f.log_id = 42;
  f.service = 1007;
  f.method = kFrameData;
  f.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "2"}, {"seq", "1"}, {"type", "dup"}};
  f.payload_encoding = "gzip";
  f.payload_type = "json";
  f.payload = std::string("{\"a\":\0}", 7);
  f.log_id_new = "log-new";
  auto back = DecodeFrame(EncodeFrame(f));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(back->seq_id, f.seq_id);
  EXPECT_EQ(back->log_id, 42u);
  EXPECT_EQ(back->service, 1007);
  EXPECT_EQ(back->method, kFrameData);
  EXPECT_EQ(back->headers, f.headers);
  EXPECT_EQ(back->Header("type"), "event");  // the first one
  EXPECT_EQ(back->payload_encoding, "gzip");
  EXPECT_EQ(back->payload_type, "json");
  EXPECT_EQ(back->payload, f.payload);
  EXPECT_EQ(back->log_id_new, "log-new");
}

TEST(FrameTest, MalformedInputIsRefused) {
  for (std::string bad : {std::string("\xff\xff\xff"), std::string("\x08\x01", 2), std::string("")}) {
    auto r = DecodeFrame(bad);
    ASSERT_FALSE(r.ok()) << "accepted " << bad.size() << " bytes";
    EXPECT_EQ(r.error().message().rfind("feishu frame:", 0), 0u);
  }
}

TEST(FrameTest, PingAndResponseFrames) {
  Frame ping = PingFrame(77);
  EXPECT_EQ(ping.method, kFrameControl);
  EXPECT_EQ(ping.service, 77);
  EXPECT_EQ(ping.Header(kHeaderType), kTypePing);

  Frame req;
  req.method = kFrameData;
  req.seq_id = 3;
  req.headers = {{"type", "event"}, {"message_id", "m"}, {"biz_rt", "old"}};
  req.payload = "{\"big\":true}";
  Frame resp = ResponseFrame(req, 200, 15ms);
  EXPECT_EQ(resp.seq_id, 3u);
  EXPECT_EQ(resp.Header("message_id"), "m");
  EXPECT_EQ(resp.Header("biz_rt"), "15");
  EXPECT_EQ(resp.headers.size(), 3u);
  EXPECT_EQ(resp.payload, "{\"code\":200}");
}

TEST(PartJoinerTest, JoinsPartsInSeqOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::string>> parts;  // seq, payload; sum = 3
    std::string want;
  };
  const std::vector<Case> cases = {
      {"in order", {{0, "ab"}, {1, "cd"}, {2, "e"}}, "abcde"},
      {"reversed", {{2, "e"}, {1, "cd"}, {0, "ab"}}, "abcde"},
      {"repeated part replaces", {{0, "xx"}, {0, "ab"}, {2, "e"}, {1, "cd"}}, "abcde"},
  };
  auto now = base::Clock::now();
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    PartJoiner j;
    std::optional<std::string> got;
    for (size_t i = 0; i < tc.parts.size(); i++) {
      auto r = j.Add("m", 3, tc.parts[i].first, tc.parts[i].second, now);
      ASSERT_TRUE(r.ok()) << r.error().message();
      if (i + 1 < tc.parts.size()) {
        EXPECT_FALSE(r->has_value());
      }
      got = *r;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, tc.want);
    EXPECT_EQ(j.pending_messages(), 0u);
    EXPECT_EQ(j.pending_bytes(), 0u);
  }
}

TEST(PartJoinerTest, RefusesBadNumbersAndBoundsWhatWaits) {
  auto now = base::Clock::now();
  PartJoiner j(PartJoiner::Options{.max_messages = 2, .max_bytes = 10, .max_parts = 8, .ttl = 5s});
  EXPECT_FALSE(j.Add("m", 0, 0, "x", now).ok());
  EXPECT_FALSE(j.Add("m", 9, 0, "x", now).ok());
  EXPECT_FALSE(j.Add("m", 2, 2, "x", now).ok());
  EXPECT_FALSE(j.Add("m", 2, -1, "x", now).ok());
  EXPECT_EQ(j.pending_messages(), 0u);

  // Beyond two incomplete messages the oldest goes.
  ASSERT_TRUE(j.Add("a", 2, 0, "1", now).ok());
  ASSERT_TRUE(j.Add("b", 2, 0, "2", now).ok());
  ASSERT_TRUE(j.Add("c", 2, 0, "3", now).ok());
  EXPECT_EQ(j.pending_messages(), 2u);
  auto a = j.Add("a", 2, 1, "x", now);  // "a" starts over: its first part is gone
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(a->has_value());

  // Byte bound.
  PartJoiner small(PartJoiner::Options{.max_messages = 8, .max_bytes = 4, .max_parts = 8, .ttl = 5s});
  ASSERT_TRUE(small.Add("a", 2, 0, "123", now).ok());
  ASSERT_TRUE(small.Add("b", 2, 0, "45", now).ok());  // 5 bytes wait: "a" goes
  EXPECT_EQ(small.pending_messages(), 1u);
  EXPECT_EQ(small.pending_bytes(), 2u);
  EXPECT_FALSE(small.Add("c", 2, 0, "123456", now).ok());

  // Expiry.
  PartJoiner t(PartJoiner::Options{.max_messages = 8, .max_bytes = 100, .max_parts = 8, .ttl = 5s});
  ASSERT_TRUE(t.Add("a", 2, 0, "ab", now).ok());
  auto late = t.Add("a", 2, 1, "cd", now + 6s);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->has_value());  // the first part expired
  EXPECT_EQ(t.pending_messages(), 1u);
}

TEST(PartJoinerTest, ReadsHeadersOfFrames) {
  auto now = base::Clock::now();
  PartJoiner j;
  Frame single;
  single.payload = "whole";
  auto r = j.AddFrame(single, now);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(**r, "whole");
  Frame bad;
  bad.headers = {{"message_id", "m"}, {"sum", "2x"}, {"seq", "0"}};
  EXPECT_FALSE(j.AddFrame(bad, now).ok());
  Frame p0, p1;
  p0.headers = {{"message_id", "m"}, {"sum", "2"}, {"seq", "0"}};
  p0.payload = "he";
  p1.headers = {{"message_id", "m"}, {"sum", "2"}, {"seq", "1"}};
  p1.payload = "llo";
  ASSERT_FALSE(j.AddFrame(p1, now)->has_value());
  EXPECT_EQ(**j.AddFrame(p0, now), "hello");
}

TEST(EventTest, DecodesBothSchemas) {
  auto v2 = DecodeEvent(R"({"schema":"2.0","header":{"event_id":"ev1","event_type":"im.message.receive_v1",
      "create_time":"1700000000000","token":"tok","app_id":"cli_x","tenant_key":"tk"},"event":{"a":1}})");
  ASSERT_TRUE(v2.ok()) << v2.error().message();
  EXPECT_EQ(v2->schema, "2.0");
  EXPECT_EQ(v2->event_id, "ev1");
  EXPECT_EQ(v2->event_type, kEventMessageReceive);
  EXPECT_EQ(v2->token, "tok");
  EXPECT_EQ(v2->app_id, "cli_x");
  EXPECT_EQ(v2->event, (Json{{"a", 1}}));

  auto v1 = DecodeEvent(R"({"uuid":"u1","token":"tok","ts":"1.5","type":"event_callback",
      "event":{"type":"message","app_id":"cli_y"}})");
  ASSERT_TRUE(v1.ok()) << v1.error().message();
  EXPECT_EQ(v1->event_id, "u1");
  EXPECT_EQ(v1->event_type, "message");
  EXPECT_EQ(v1->app_id, "cli_y");

  for (const char* bad : {"[]", "{}", R"({"header":{"event_type":5.5}})", R"({"header":[]})", "{",
                          R"({"encrypt":"abc"})"}) {
    EXPECT_FALSE(DecodeEvent(bad).ok()) << bad;
  }
}

TEST(EventTest, DecodesMessageReceive) {
  auto ev = DecodeMessageReceive(Json::parse(R"({
    "sender":{"sender_id":{"open_id":"ou_1","user_id":"u1","union_id":"on_1"},"sender_type":"user"},
    "message":{"message_id":"om_1","chat_id":"oc_1","chat_type":"p2p","message_type":"text",
      "content":"{\"text\":\"@_user_1 hi\"}","create_time":"1700",
      "mentions":[{"key":"@_user_1","name":"Bot","id":{"open_id":"ou_bot"}}]}})"));
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_TRUE(ev->has_sender);
  EXPECT_TRUE(ev->has_message);
  EXPECT_EQ(ev->sender_open_id, "ou_1");
  EXPECT_EQ(ev->chat_type, "p2p");
  EXPECT_EQ(ev->content, R"({"text":"@_user_1 hi"})");
  ASSERT_EQ(ev->mentions.size(), 1u);
  EXPECT_EQ(ev->mentions[0].key, "@_user_1");
  EXPECT_EQ(ev->mentions[0].open_id, "ou_bot");

  auto empty = DecodeMessageReceive(Json::object());
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->has_sender);
  EXPECT_FALSE(empty->has_message);
  EXPECT_FALSE(DecodeMessageReceive(Json{{"message", {{"mentions", {1}}}}}).ok());
  EXPECT_FALSE(DecodeMessageReceive(Json{{"sender", "x"}}).ok());
}

std::string Encrypt(const std::string& key, const std::string& plain) {
  unsigned char k[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(key.data()), key.size(), k);
  unsigned char iv[16];
  for (int i = 0; i < 16; i++) iv[i] = static_cast<unsigned char>(i * 7);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string out(reinterpret_cast<char*>(iv), 16);
  std::string buf(plain.size() + 32, '\0');
  int n = 0, f = 0;
  EVP_EncryptInit_ex(c, EVP_aes_256_cbc(), nullptr, k, iv);
  EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(buf.data()), &n,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(c, reinterpret_cast<unsigned char*>(buf.data()) + n, &f);
  EVP_CIPHER_CTX_free(c);
  out += buf.substr(0, static_cast<size_t>(n + f));
  std::string b64(4 * ((out.size() + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(out.data()), static_cast<int>(out.size()));
  b64.resize(static_cast<size_t>(len));
  return b64;
}

TEST(DispatcherTest, DecryptsChecksTokensAndRoutesByType) {
  const std::string plain =
      R"({"schema":"2.0","header":{"event_id":"e","event_type":"t.one","token":"vt"},"event":{}})";
  Dispatcher d("vt", "encrypt-key");
  int ones = 0;
  d.On("t.one", [&](const base::Ctx&, const Event& ev) {
    ones++;
    EXPECT_EQ(ev.event_id, "e");
    return base::Error();
  });
  d.On("t.fail", [](const base::Ctx&, const Event&) { return base::Error::New("nope"); });
  auto ev = d.Decode(Json{{"encrypt", Encrypt("encrypt-key", plain)}}.dump());
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->raw, plain);
  EXPECT_FALSE(d.Dispatch(base::Background(), *ev));
  EXPECT_EQ(ones, 1);

  EXPECT_FALSE(d.Decode(Json{{"encrypt", Encrypt("other-key", plain)}}.dump()).ok());
  EXPECT_FALSE(d.Decode(Json{{"encrypt", "!!!!"}}.dump()).ok());
  EXPECT_FALSE(Dispatcher().Decode(Json{{"encrypt", Encrypt("encrypt-key", plain)}}.dump()).ok());
  auto wrong_token = R"({"header":{"event_id":"e","event_type":"t.one","token":"other"}})";
  EXPECT_FALSE(d.Decode(wrong_token).ok());

  Event unknown;
  unknown.event_type = "t.unknown";
  EXPECT_FALSE(d.Dispatch(base::Background(), unknown));
  Event failing;
  failing.event_type = "t.fail";
  EXPECT_EQ(d.Dispatch(base::Background(), failing).message(), "nope");
  EXPECT_TRUE(d.Handles("t.one"));
  EXPECT_FALSE(d.Handles("t.unknown"));
}

TEST(ClientConfigTest, AppliesKnownMembers) {
  ClientConfig cfg;
  ASSERT_FALSE(ApplyClientConfig(Json{{"PingInterval", 5}, {"ReconnectCount", 3}, {"ReconnectNonce", 0}}, &cfg));
  EXPECT_EQ(cfg.ping_interval, std::chrono::seconds(5));
  EXPECT_EQ(cfg.reconnect_count, 3);
  EXPECT_EQ(cfg.reconnect_nonce, std::chrono::seconds(0));
  EXPECT_EQ(cfg.reconnect_interval, std::chrono::seconds(120));
  ASSERT_FALSE(ApplyClientConfig(Json{{"PingInterval", 0}, {"ReconnectInterval", -4}}, &cfg));
  EXPECT_EQ(cfg.ping_interval, std::chrono::seconds(5));
  EXPECT_EQ(cfg.reconnect_interval, std::chrono::seconds(120));
  EXPECT_TRUE(ApplyClientConfig(Json{{"PingInterval", "5"}}, &cfg));
  EXPECT_TRUE(ApplyClientConfig(Json::array(), &cfg));
  EXPECT_EQ(cfg.ping_interval, std::chrono::seconds(5));
}

}  // namespace
}  // namespace parleyd::larkapi
