// Events of the open platform as the long connection delivers them, and the
// dispatcher that hands each event type to its handler.
//
// An event payload is a JSON object in the 2.0 schema {"schema": "2.0",
// "header": {"event_id", "event_type", "create_time", "token", "app_id",
// "tenant_key"}, "event": {...}}; the older 1.0 shape {"uuid", "token",
// "event": {"type", ...}} is read as well (event ID = "uuid", type = the
// event's "type"). A payload with "encrypt" is decrypted first when the
// dispatcher has an encrypt key (AES-256-CBC with the SHA-256 of the key, IV
// the first 16 bytes), and refused otherwise.
//
// DecodeMessageReceive reads the fields of "im.message.receive_v1" that a bot
// needs, leniently: a missing member stays empty, a member of the wrong type
// is an error.
//
// Thread safety: Event and MessageReceiveEvent are plain values. Register
// handlers (On) before the dispatcher is shared; Dispatch may then be called
// from any number of threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace parleyd::larkapi {

using Json = base::Json;

inline constexpr const char* kEventMessageReceive = "im.message.receive_v1";
inline constexpr const char* kEventBotP2PChatEntered = "im.chat.access_event.bot_p2p_chat_entered_v1";
inline constexpr const char* kEventMessageRead = "im.message.message_read_v1";

struct Event {
  std::string schema;  // "2.0", or "" for the 1.0 shape
  std::string event_id;
  std::string event_type;
  std::string create_time;  // milliseconds since the epoch, as text
  std::string token;        // verification token
  std::string app_id;
  std::string tenant_key;
  Json header = Json::object();
  Json event = Json::object();  // the "event" member
  std::string raw;              // the decoded payload text (after decryption)
};

// Decodes an event payload (not encrypted). Errors start with "feishu event:".
base::Result<Event> DecodeEvent(std::string_view payload);

struct Mention {
  std::string key;  // placeholder in the text, e.g. "@_user_1"
  std::string name;
  std::string open_id;
};

struct MessageReceiveEvent {
  std::string sender_open_id;
  std::string sender_user_id;
  std::string sender_union_id;
  std::string sender_type;  // "user", "app", ...
  std::string message_id;
  std::string root_id;
  std::string parent_id;
  std::string chat_id;
  std::string chat_type;  // "p2p", "group"
  std::string message_type;
  std::string content;  // a JSON document as text
  std::string create_time;
  std::vector<Mention> mentions;
  bool has_sender = false;
  bool has_message = false;
};

// Reads an "im.message.receive_v1" event body (Event::event).
base::Result<MessageReceiveEvent> DecodeMessageReceive(const Json& event);

using EventHandler = std::function<base::Error(const base::Ctx& ctx, const Event& event)>;

class Dispatcher {
 public:
  // An empty verification token skips the check; a non-empty one must equal
  // the event's token. An empty encrypt key refuses encrypted payloads.
  explicit Dispatcher(std::string verification_token = "", std::string encrypt_key = "");

  // Registers the handler of one event type (a later call replaces it).
  Dispatcher& On(std::string event_type, EventHandler handler);
  bool Handles(const std::string& event_type) const;

  // Decrypts (when needed), decodes and checks a payload.
  base::Result<Event> Decode(std::string_view payload) const;
  // Calls the event type's handler and returns its result. An event type
  // without a handler is success (it is acknowledged and dropped).
  base::Error Dispatch(const base::Ctx& ctx, const Event& event) const;

 private:
  std::string verification_token_;
  std::string encrypt_key_;
  std::map<std::string, EventHandler> handlers_;
};

// Decrypts an "encrypt" value with the app's encrypt key.
base::Result<std::string> DecryptEvent(const std::string& encrypt_key, std::string_view encrypted);

}  // namespace parleyd::larkapi
