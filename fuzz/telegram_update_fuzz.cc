// Fuzz target: Telegram Bot API answers as the transport reads them. The input
// is an HTTP body: the envelope {ok, result, error_code, description} is read
// through the shared JSON parser, then the result is decoded the way each
// call reads it: getUpdates (each update on its own, with the mention of the
// bot stripped from group texts), getMe (a user) and sendMessage (a message).
// Decoding fails with a named error or succeeds; nothing crashes, and a
// stripped text never grows.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "parleyd/transport/telegram/bot_api.h"
#include "parleyd/transport/telegram/poller.h"

namespace {

using namespace parleyd::telegram;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "telegram_update_fuzz: %s\n", what.c_str());
    abort();
  }
}

void CheckMessage(const tgMessage& m, int depth) {
  const std::string& text = m.text.empty() ? m.caption : m.text;
  for (const char* name : {"parley_bot", "B", ""}) {
    std::optional<std::string> s = StripBotMention(text, name);
    if (s) Check(s->size() <= text.size(), "stripped text grew");
    if (std::string(name).empty()) Check(!s, "an empty username matched");
  }
  int64_t n = 0;
  (void)ParseInt64(text, &n);
  if (m.reply_to_message) CheckMessage(*m.reply_to_message, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<Json> parsed = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok() || !parsed->is_object()) return 0;
  const Json& env = *parsed;
  bool ok = false;
  int code = 0;
  std::string description;
  base::Error de = base::GetBool(env, "ok", &ok);
  if (!de) de = base::GetInt(env, "error_code", &code);
  if (!de) de = base::GetString(env, "description", &description);
  if (de) {
    Check(!de.message().empty(), "empty decode error");
    return 0;
  }
  auto it = env.find("result");
  if (it == env.end()) return 0;
  const Json& result = *it;

  if (result.is_array()) {
    for (const Json& raw : result) {
      update u;
      if (base::Error e = DecodeUpdate(raw, &u)) {
        Check(!e.message().empty(), "empty update error");
        int64_t id = 0;
        const Json* id_member = base::FindMember(raw, "update_id");
        if (id_member && !id_member->is_null()) (void)base::GetInt64(raw, "update_id", &id);
        continue;
      }
      if (u.message) CheckMessage(*u.message, 0);
      if (u.callback_query && u.callback_query->message) CheckMessage(*u.callback_query->message, 0);
    }
  }
  tgUser user;
  (void)DecodeUser(result, &user);
  tgMessage msg;
  if (!DecodeMessage(result, &msg)) CheckMessage(msg, 0);
  return 0;
}
