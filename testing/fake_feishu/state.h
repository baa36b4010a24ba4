// Internal state of FakeFeishu, shared by its HTTP routes (fake_feishu.cc)
// and its long-connection server (long_conn.cc). Guarded by FakeFeishu::mu_.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "testing/fake_feishu/fake_feishu.h"

namespace fake_feishu {

struct Failure {
  enum Kind { kAPI, kRateLimit, kGarbage } kind = kAPI;
  int64_t code = 0;
  std::string msg;
  int http_status = 400;
  int reset_seconds = -1;
  int times = 1;
};

struct QueuedEvent {
  bool drop = false;  // a scripted drop instead of an event
  std::string event_id;
  std::string payload;
  EventOptions opts;
  int lost_acks_left = 0;
};

struct FakeFeishu::State {
  bool stopping = false;
  // tokens
  int token_expire = 7200;
  int token_requests = 0;
  int64_t next_token = 1;
  std::set<std::string> valid_tokens;
  std::string last_token;
  // scripted failures and records
  std::map<std::string, std::deque<Failure>> failures;
  std::vector<Call> calls;
  // platform objects
  std::vector<SentMessage> messages;
  int64_t next_message = 1;
  std::map<std::string, Card> cards;
  int64_t next_card = 1;
  std::vector<Upload> uploads;
  int64_t next_key = 1;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> resources;
  std::map<std::tuple<std::string, std::string, std::string>, std::string> resource_types;
  size_t resource_chunk = 0;
  std::chrono::milliseconds resource_pause{0};
  int64_t resource_stall_after = -1;
  int downloads = 0;
  // accounts service
  Json registration_begin;  // null: the default reply
  std::deque<Json> registration_polls;
  // long connection
  Json client_config = Json{{"ReconnectCount", -1}, {"ReconnectInterval", 120}, {"ReconnectNonce", 30},
                            {"PingInterval", 120}};
  Json pong_config;  // null: pongs without payload
  std::chrono::milliseconds redeliver_after{0};
  std::deque<HandshakeRefusal> handshake_refusals;
  std::deque<QueuedEvent> queue;
  int64_t next_event = 1;
  int64_t next_frame = 1;
  int64_t next_device = 1;
  size_t connections = 0;
  size_t open = 0;
  std::vector<Ack> acks;
  std::map<std::string, int> deliveries;
  int pings = 0;
  std::vector<std::string> targets;
};

}  // namespace fake_feishu
