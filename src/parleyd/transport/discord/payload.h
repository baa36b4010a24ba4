// Decoding of what the Discord gateway sends: the payload envelope {op, d, s,
// t} and the records of the events the transport reads (READY,
// MESSAGE_CREATE, INTERACTION_CREATE), plus the Hello data. Every decoder is a
// pure function over bytes or a parsed value: outside JSON goes through the
// shared parser (depth limit, lenient strings), a member of the wrong type is
// an error naming it, unknown members are ignored and a missing or null
// member leaves the field at its zero value. DecodePayload is the entry point
// for fuzzing.
//
// Thread safety: pure functions, no shared state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace parleyd::discord {

using Json = nlohmann::json;

// Gateway opcodes.
inline constexpr int kOpDispatch = 0;
inline constexpr int kOpHeartbeat = 1;
inline constexpr int kOpIdentify = 2;
inline constexpr int kOpResume = 6;
inline constexpr int kOpReconnect = 7;
inline constexpr int kOpInvalidSession = 9;
inline constexpr int kOpHello = 10;
inline constexpr int kOpHeartbeatAck = 11;

// Largest gateway message accepted (bytes).
inline constexpr size_t kMaxGatewayMessage = 8u << 20;

struct Payload {
  int op = -1;
  std::optional<int64_t> s;  // sequence number of a dispatch
  std::string t;             // event name of a dispatch
  Json d;                    // null when absent
};

struct User {
  std::string id;
  std::string username;
  bool bot = false;
};

struct Attachment {
  std::string id;
  std::string filename;
  std::string content_type;
  std::string url;
  int64_t size = 0;
};

struct Message {
  std::string id;
  std::string channel_id;
  std::string guild_id;
  std::optional<User> author;
  std::string webhook_id;
  std::string content;
  std::vector<User> mentions;
  std::vector<Attachment> attachments;
  std::string referenced_message_id;  // message_reference.message_id
};

struct Ready {
  User user;
  std::string session_id;
  std::string resume_gateway_url;
};

struct Interaction {
  std::string id;
  std::string token;
  int type = 0;
  std::string guild_id;
  std::string channel_id;
  std::optional<User> member_user;  // member.user (guilds)
  std::optional<User> user;         // user (direct messages)
  std::string message_id;           // message.id, the message carrying the component
  bool has_component_data = false;  // data with component_type and custom_id
  int component_type = 0;
  std::string custom_id;
};

// Parses one gateway message.
base::Result<Payload> DecodePayload(std::string_view bytes);

// The Hello's heartbeat interval in milliseconds (positive).
base::Result<int64_t> DecodeHello(const Json& d);
base::Error DecodeReady(const Json& d, Ready* out);
base::Error DecodeMessage(const Json& d, Message* out);
base::Error DecodeInteraction(const Json& d, Interaction* out);

// Discord snowflakes are strings; older payloads and fakes sometimes send
// numbers. Reads either into a decimal string.
base::Error GetSnowflake(const Json& obj, std::string_view key, std::string* out);

}  // namespace parleyd::discord
