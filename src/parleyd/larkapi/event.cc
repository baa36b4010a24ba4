#include "parleyd/larkapi/event.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>
#include <utility>

namespace parleyd::larkapi {

using base::Error;

namespace {

Error Bad(const std::string& what) { return Error::New("feishu event: " + what); }

// Reads a string member that the platform may send as a number.
Error GetText(const Json& obj, std::string_view key, std::string* out) {
  const Json* v = base::FindMember(obj, key);
  if (!v || v->is_null()) return Error();
  if (v->is_string()) {
    *out = v->get<std::string>();
    return Error();
  }
  if (v->is_number_integer() || v->is_number_unsigned()) {
    *out = v->dump();
    return Error();
  }
  return Bad("\"" + std::string(key) + "\" is not a string");
}

}  // namespace

base::Result<Event> DecodeEvent(std::string_view payload) {
  auto parsed = base::ParseJSON(payload);
  if (!parsed.ok()) return Error::Wrap("feishu event", parsed.error());
  Json& doc = *parsed;
  if (!doc.is_object()) return Bad("payload is not an object");
  if (base::FindMember(doc, "encrypt")) return Bad("encrypted payload");
  Event ev;
  ev.raw = std::string(payload);
  if (Error e = GetText(doc, "schema", &ev.schema)) return e;
  const Json* header = nullptr;
  if (Error e = base::GetObject(doc, "header", &header)) return Error::Wrap("feishu event", e);
  const Json* body = nullptr;
  if (Error e = base::GetObject(doc, "event", &body)) return Error::Wrap("feishu event", e);
  if (header) {
    ev.header = *header;
    for (auto [key, out] : {std::pair{"event_id", &ev.event_id}, {"event_type", &ev.event_type},
                            {"create_time", &ev.create_time}, {"token", &ev.token}, {"app_id", &ev.app_id},
                            {"tenant_key", &ev.tenant_key}}) {
      if (Error e = GetText(*header, key, out)) return e;
    }
  } else {
    // The 1.0 shape: {"uuid", "token", "ts", "type": "event_callback", "event": {"type", ...}}.
    if (Error e = GetText(doc, "uuid", &ev.event_id)) return e;
    if (Error e = GetText(doc, "token", &ev.token)) return e;
    if (Error e = GetText(doc, "ts", &ev.create_time)) return e;
    if (body) {
      if (Error e = GetText(*body, "type", &ev.event_type)) return e;
      if (Error e = GetText(*body, "app_id", &ev.app_id)) return e;
      if (Error e = GetText(*body, "tenant_key", &ev.tenant_key)) return e;
    }
  }
  if (body) ev.event = *body;
  if (ev.event_type.empty()) return Bad("no event type");
  return ev;
}

base::Result<MessageReceiveEvent> DecodeMessageReceive(const Json& event) {
  MessageReceiveEvent out;
  if (!event.is_object()) return Bad("event body is not an object");
  const Json* sender = nullptr;
  if (Error e = base::GetObject(event, "sender", &sender)) return Error::Wrap("feishu event", e);
  if (sender) {
    out.has_sender = true;
    if (Error e = GetText(*sender, "sender_type", &out.sender_type)) return e;
    const Json* id = nullptr;
    if (Error e = base::GetObject(*sender, "sender_id", &id)) return Error::Wrap("feishu event", e);
    if (id) {
      if (Error e = GetText(*id, "open_id", &out.sender_open_id)) return e;
      if (Error e = GetText(*id, "user_id", &out.sender_user_id)) return e;
      if (Error e = GetText(*id, "union_id", &out.sender_union_id)) return e;
    }
  }
  const Json* msg = nullptr;
  if (Error e = base::GetObject(event, "message", &msg)) return Error::Wrap("feishu event", e);
  if (msg) {
    out.has_message = true;
    for (auto [key, field] : {std::pair{"message_id", &out.message_id}, {"root_id", &out.root_id},
                              {"parent_id", &out.parent_id}, {"chat_id", &out.chat_id},
                              {"chat_type", &out.chat_type}, {"message_type", &out.message_type},
                              {"content", &out.content}, {"create_time", &out.create_time}}) {
      if (Error e = GetText(*msg, key, field)) return e;
    }
    const Json* mentions = nullptr;
    if (Error e = base::GetArray(*msg, "mentions", &mentions)) return Error::Wrap("feishu event", e);
    if (mentions) {
      for (const Json& m : *mentions) {
        if (!m.is_object()) return Bad("mention is not an object");
        Mention mention;
        if (Error e = GetText(m, "key", &mention.key)) return e;
        if (Error e = GetText(m, "name", &mention.name)) return e;
        const Json* id = nullptr;
        if (Error e = base::GetObject(m, "id", &id)) return Error::Wrap("feishu event", e);
        if (id) {
          if (Error e = GetText(*id, "open_id", &mention.open_id)) return e;
        }
        out.mentions.push_back(std::move(mention));
      }
    }
  }
  return out;
}

// ---- Dispatcher ------------------------------------------------------------------

Dispatcher::Dispatcher(std::string verification_token, std::string encrypt_key)
    : verification_token_(std::move(verification_token)), encrypt_key_(std::move(encrypt_key)) {}

Dispatcher& Dispatcher::On(std::string event_type, EventHandler handler) {
  handlers_[std::move(event_type)] = std::move(handler);
  return *this;
}

bool Dispatcher::Handles(const std::string& event_type) const { return handlers_.count(event_type) > 0; }

base::Result<Event> Dispatcher::Decode(std::string_view payload) const {
  std::string plain;
  auto parsed = base::ParseJSON(payload);
  if (!parsed.ok()) return Error::Wrap("feishu event", parsed.error());
  if (parsed->is_object()) {
    if (const Json* enc = base::FindMember(*parsed, "encrypt")) {
      if (encrypt_key_.empty()) return Bad("encrypted payload but no encrypt key");
      if (!enc->is_string()) return Bad("\"encrypt\" is not a string");
      auto dec = DecryptEvent(encrypt_key_, enc->get<std::string>());
      if (!dec.ok()) return dec.error();
      plain = std::move(*dec);
      payload = plain;
    }
  }
  auto ev = DecodeEvent(payload);
  if (!ev.ok()) return ev.error();
  if (!verification_token_.empty() && ev->token != verification_token_) return Bad("verification token mismatch");
  return ev;
}

base::Error Dispatcher::Dispatch(const base::Ctx& ctx, const Event& event) const {
  auto it = handlers_.find(event.event_type);
  if (it == handlers_.end() || !it->second) return Error();
  return it->second(ctx, event);
}

base::Result<std::string> DecryptEvent(const std::string& encrypt_key, std::string_view encrypted) {
  // Standard base64 with padding.
  if (encrypted.empty() || encrypted.size() % 4 != 0 || encrypted.size() > (64u << 20)) {
    return Bad("invalid encrypted payload");
  }
  std::string raw(encrypted.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(raw.data()),
                          reinterpret_cast<const unsigned char*>(encrypted.data()), static_cast<int>(encrypted.size()));
  if (n < 0) return Bad("invalid encrypted payload");
  size_t len = static_cast<size_t>(n);
  if (encrypted.size() >= 1 && encrypted.back() == '=') --len;
  if (encrypted.size() >= 2 && encrypted[encrypted.size() - 2] == '=') --len;
  raw.resize(len);
  if (raw.size() < 32 || raw.size() % 16 != 0) return Bad("invalid encrypted payload");

  unsigned char key[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(encrypt_key.data()), encrypt_key.size(), key);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> c(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!c) return Bad("cannot decrypt");
  const auto* iv = reinterpret_cast<const unsigned char*>(raw.data());
  if (EVP_DecryptInit_ex(c.get(), EVP_aes_256_cbc(), nullptr, key, iv) != 1) return Bad("cannot decrypt");
  std::string out(raw.size(), '\0');
  int outl = 0;
  int finl = 0;
  if (EVP_DecryptUpdate(c.get(), reinterpret_cast<unsigned char*>(out.data()), &outl,
                        reinterpret_cast<const unsigned char*>(raw.data()) + 16, static_cast<int>(raw.size() - 16)) != 1 ||
      EVP_DecryptFinal_ex(c.get(), reinterpret_cast<unsigned char*>(out.data()) + outl, &finl) != 1) {
    return Bad("cannot decrypt");
  }
  out.resize(static_cast<size_t>(outl + finl));
  return out;
}

}  // namespace parleyd::larkapi
