#include "parleyd/transport/discord/convert.h"

#include "base/text.h"
#include "parleyd/transport/discord/rest.h"

namespace parleyd::discord {

std::string Shorten(std::string_view text, size_t n) {
  size_t pos = 0, count = 0;
  while (pos < text.size() && count < n) {
    size_t len = 1;
    (void)base::DecodeRune(text, pos, &len);
    pos += len == 0 ? 1 : len;
    count++;
  }
  if (pos >= text.size()) return std::string(text);
  std::string_view prefix = text.substr(0, pos);
  size_t lf = prefix.rfind('\n');
  if (lf != std::string_view::npos && lf > prefix.size() / 2) prefix = prefix.substr(0, lf);
  return std::string(prefix);
}

nlohmann::json ButtonsToComponents(const std::vector<std::vector<transport::Button>>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& row : rows) {
    if (row.empty()) continue;
    if (out.size() == 5) break;
    nlohmann::json buttons = nlohmann::json::array();
    for (size_t i = 0; i < row.size() && i < 5; i++) {
      buttons.push_back({{"type", 2},
                         {"style", 1},
                         {"label", Shorten(row[i].Text, kMaxButtonLabel)},
                         {"custom_id", Shorten(row[i].Value, kMaxCustomID)}});
    }
    out.push_back({{"type", 1}, {"components", std::move(buttons)}});
  }
  return out;
}

namespace {
void RemoveAll(std::string& s, const std::string& what) {
  if (what.empty()) return;
  for (size_t at = 0; (at = s.find(what, at)) != std::string::npos;) s.erase(at, what.size());
}
}  // namespace

std::string StripUserMention(std::string content, const std::string& bot_id) {
  RemoveAll(content, "<@!" + bot_id + ">");
  RemoveAll(content, "<@" + bot_id + ">");
  return content;
}

std::string OpenFailureHint(const base::Error& err) {
  const std::string text = err.message();
  const APIError* api = err.As<APIError>();
  if (text.find("4004") != std::string::npos || (api && api->status == 401)) {
    return " (bot token rejected: check the token in Orlix Drevik settings, or reset it in the Discord developer "
           "portal)";
  }
  if (text.find("4014") != std::string::npos || text.find("4013") != std::string::npos) {
    return " (gateway refused the requested intents: the bot must be invited with the bot scope; this build does "
           "not request any privileged intent)";
  }
  if (text.find("4011") != std::string::npos) {
    return " (Discord requires sharding for this bot; the bridge does not support sharded gateways)";
  }
  return "";
}

}  // namespace parleyd::discord
