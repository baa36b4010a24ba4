#include "parleyd/hostproto/hostproto.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include "base/fd.h"

namespace parleyd::hostproto {

namespace {

using base::Error;
using base::Json;
using base::OJson;

std::string jsonKind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

Error typeError(std::string_view key, const Json& got, std::string_view want) {
  return Error::New("json: cannot unmarshal " + jsonKind(got) + " into field " + base::Quote(key) + " of type " +
                    std::string(want));
}

// Present and not null.
const Json* member(const Json& obj, std::string_view key) {
  const Json* v = base::FindMember(obj, key);
  if (v == nullptr || v->is_null()) return nullptr;
  return v;
}

Error getInt64List(const Json& obj, std::string_view key, std::vector<int64_t>* out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return Error();
  if (!v->is_array()) return typeError(key, *v, "[]int64");
  std::vector<int64_t> list;
  list.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_number_integer() && !e.is_number_unsigned()) {
      list.push_back(e.get<int64_t>());
    } else if (e.is_number_unsigned() && e.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      list.push_back(int64_t(e.get<uint64_t>()));
    } else if (e.is_null()) {
      list.push_back(0);
    } else {
      return typeError(key, e, "int64");
    }
  }
  *out = std::move(list);
  return Error();
}

Error getTime(const Json& obj, std::string_view key, base::SysTime* out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return Error();
  if (!v->is_string()) return typeError(key, *v, "time");
  auto t = base::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t.ok()) return t.error();
  *out = *t;
  return Error();
}

Error decodeFeishu(const Json& o, FeishuConfig* c) {
  if (auto e = base::GetString(o, "appId", &c->AppID)) return e;
  if (auto e = base::GetString(o, "appSecret", &c->AppSecret)) return e;
  if (auto e = base::GetString(o, "verificationToken", &c->VerificationToken)) return e;
  if (auto e = base::GetString(o, "encryptKey", &c->EncryptKey)) return e;
  if (auto e = base::GetString(o, "baseUrl", &c->BaseURL)) return e;
  if (auto e = base::GetString(o, "ownerOpenId", &c->OwnerOpenID)) return e;
  if (auto e = base::GetBool(o, "allowAll", &c->AllowAll)) return e;
  return base::GetString(o, "accountsDomain", &c->AccountsDomain);
}

Error decodeWechat(const Json& o, WechatConfig* c) {
  if (auto e = base::GetBool(o, "enabled", &c->Enabled)) return e;
  if (auto e = base::GetString(o, "statePath", &c->StatePath)) return e;
  if (auto e = base::GetString(o, "apiBaseUrl", &c->APIBaseURL)) return e;
  if (auto e = base::GetBool(o, "allowAll", &c->AllowAll)) return e;
  return base::GetString(o, "cdnBaseUrl", &c->CDNBaseURL);
}

Error decodeTelegram(const Json& o, TelegramConfig* c) {
  if (auto e = base::GetString(o, "botToken", &c->BotToken)) return e;
  if (auto e = getInt64List(o, "allowedUserIds", &c->AllowedUserIDs)) return e;
  if (auto e = base::GetBool(o, "allowAll", &c->AllowAll)) return e;
  return base::GetString(o, "baseUrl", &c->BaseURL);
}

Error decodeSlack(const Json& o, SlackConfig* c) {
  if (auto e = base::GetString(o, "botToken", &c->BotToken)) return e;
  if (auto e = base::GetString(o, "appToken", &c->AppToken)) return e;
  if (auto e = base::GetStringList(o, "allowedUserIds", &c->AllowedUserIDs)) return e;
  if (auto e = base::GetStringList(o, "allowedChannelIds", &c->AllowedChannelIDs)) return e;
  if (auto e = base::GetBool(o, "allowAll", &c->AllowAll)) return e;
  return base::GetString(o, "apiBaseUrl", &c->APIBaseURL);
}

Error decodeDiscord(const Json& o, DiscordConfig* c) {
  if (auto e = base::GetString(o, "botToken", &c->BotToken)) return e;
  if (auto e = base::GetStringList(o, "allowedUserIds", &c->AllowedUserIDs)) return e;
  if (auto e = base::GetString(o, "apiBaseUrl", &c->APIBaseURL)) return e;
  if (auto e = base::GetBool(o, "allowAll", &c->AllowAll)) return e;
  return base::GetStringList(o, "allowedGuildIds", &c->AllowedGuildIDs);
}

Error decodeSignal(const Json& o, SignalConfig* c) {
  if (auto e = base::GetString(o, "endpoint", &c->Endpoint)) return e;
  if (auto e = base::GetString(o, "account", &c->Account)) return e;
  if (auto e = base::GetString(o, "cliPath", &c->CLIPath)) return e;
  if (auto e = base::GetString(o, "configDir", &c->ConfigDir)) return e;
  if (auto e = base::GetBool(o, "ownsConfigDir", &c->OwnsConfigDir)) return e;
  if (auto e = base::GetStringList(o, "allowedNumbers", &c->AllowedNumbers)) return e;
  if (auto e = base::GetBool(o, "allowAll", &c->AllowAll)) return e;
  return base::GetString(o, "attachmentsDir", &c->AttachmentsDir);
}

Error decodeWhatsapp(const Json& o, WhatsappConfig* c) {
  if (auto e = base::GetBool(o, "enabled", &c->Enabled)) return e;
  if (auto e = base::GetString(o, "statePath", &c->StatePath)) return e;
  return base::GetStringList(o, "allowedNumbers", &c->AllowedNumbers);
}

Error decodeIMessage(const Json& o, IMessageConfig* c) {
  if (auto e = base::GetBool(o, "enabled", &c->Enabled)) return e;
  if (auto e = base::GetString(o, "dbPath", &c->DBPath)) return e;
  if (auto e = base::GetBool(o, "allowAll", &c->AllowAll)) return e;
  if (auto e = base::GetBool(o, "allowSms", &c->AllowSms)) return e;
  return base::GetStringList(o, "allowedHandles", &c->AllowedHandles);
}

// One channel object. A member that does not decode puts the channel into
// c->Invalid (the object keeps what decoded before it) instead of failing the
// frame, so one channel's bad settings never take the others down.
template <typename T, typename F>
void decodeObject(const Json& obj, std::string_view key, std::shared_ptr<T>* out, F decode, Channels* c) {
  const Json* v = member(obj, key);
  if (v == nullptr) return;
  if (!v->is_object()) {
    c->Invalid[std::string(key)] = typeError(key, *v, "object").message();
    return;
  }
  auto cfg = std::make_shared<T>();
  if (auto e = decode(*v, cfg.get())) c->Invalid[std::string(key)] = e.message();
  *out = std::move(cfg);
}

Error decodeChannels(const Json& o, Channels* c) {
  decodeObject(o, "feishu", &c->Feishu, decodeFeishu, c);
  decodeObject(o, "wechat", &c->Wechat, decodeWechat, c);
  decodeObject(o, "telegram", &c->Telegram, decodeTelegram, c);
  decodeObject(o, "slack", &c->Slack, decodeSlack, c);
  decodeObject(o, "discord", &c->Discord, decodeDiscord, c);
  decodeObject(o, "signal", &c->Signal, decodeSignal, c);
  decodeObject(o, "whatsapp", &c->Whatsapp, decodeWhatsapp, c);
  decodeObject(o, "imessage", &c->IMessage, decodeIMessage, c);
  return Error();
}

Error decodeStateEntry(const Json& o, SessionStateEntry* s) {
  if (auto e = base::GetString(o, "userId", &s->UserID)) return e;
  if (auto e = base::GetString(o, "chatId", &s->ChatID)) return e;
  if (auto e = base::GetString(o, "sessionPath", &s->SessionPath)) return e;
  return getTime(o, "updatedAt", &s->UpdatedAt);
}

Error decodeInit(const Json& o, InitFrame* f) {
  if (auto e = decodeChannels(o, f)) return e;
  if (auto e = base::GetString(o, "conversationCwd", &f->ConversationCwd)) return e;
  if (const Json* st = member(o, "state")) {
    if (!st->is_array()) return typeError("state", *st, "[]SessionStateEntry");
    for (const Json& item : *st) {
      SessionStateEntry entry;
      if (!item.is_null()) {
        if (!item.is_object()) return typeError("state", item, "SessionStateEntry");
        if (auto e = decodeStateEntry(item, &entry)) return e;
      }
      f->State.push_back(std::move(entry));
    }
  }
  if (auto e = base::GetString(o, "logLevel", &f->LogLevel)) return e;
  if (const Json* ca = member(o, "codingAgent")) {
    if (!ca->is_object()) return typeError("codingAgent", *ca, "CodingAgentSpec");
    CodingAgentSpec spec;
    if (auto e = base::GetString(*ca, "bin", &spec.Bin)) return e;
    if (auto e = base::GetStringList(*ca, "prefixArgs", &spec.PrefixArgs)) return e;
    if (auto e = base::GetBool(*ca, "runAsNode", &spec.RunAsNode)) return e;
    if (auto e = base::GetString(*ca, "packageDir", &spec.PackageDir)) return e;
    if (auto e = base::GetString(*ca, "serverUrl", &spec.ServerURL)) return e;
    if (auto e = base::GetString(*ca, "protocol", &spec.Protocol)) return e;
    f->CodingAgent = std::move(spec);
  }
  return Error();
}

template <typename T>
constexpr std::string_view recordName();
#define HOSTPROTO_FRAME(T, word)                     \
  template <>                                        \
  constexpr std::string_view recordName<T>() {       \
    return #T;                                       \
  }                                                  \
  constexpr std::string_view wordOf(const T*) { return word; }
HOSTPROTO_FRAME(InitFrame, "init")
HOSTPROTO_FRAME(ConfigUpdateFrame, "config_update")
HOSTPROTO_FRAME(ShutdownFrame, "shutdown")
HOSTPROTO_FRAME(FeishuBindStartFrame, "feishu_bind_start")
HOSTPROTO_FRAME(FeishuLogoutFrame, "feishu_logout")
HOSTPROTO_FRAME(WechatBindStartFrame, "wechat_bind_start")
HOSTPROTO_FRAME(WechatLogoutFrame, "wechat_logout")
HOSTPROTO_FRAME(SignalBindStartFrame, "signal_bind_start")
HOSTPROTO_FRAME(SignalLogoutFrame, "signal_logout")
HOSTPROTO_FRAME(WhatsappBindStartFrame, "whatsapp_bind_start")
HOSTPROTO_FRAME(WhatsappLogoutFrame, "whatsapp_logout")
#undef HOSTPROTO_FRAME

// Decodes the members of the record selected by the type word.
template <size_t I = 0>
base::Result<InboundFrame> decodeByWord(std::string_view word, const Json& obj, bool* known) {
  if constexpr (I == std::variant_size_v<InboundFrame>) {
    *known = false;
    return Error();
  } else {
    using T = std::variant_alternative_t<I, InboundFrame>;
    if (word != wordOf(static_cast<const T*>(nullptr))) return decodeByWord<I + 1>(word, obj, known);
    *known = true;
    T frame;
    Error err;
    if constexpr (std::is_same_v<T, InitFrame>) {
      err = decodeInit(obj, &frame);
    } else if constexpr (std::is_same_v<T, ConfigUpdateFrame>) {
      err = decodeChannels(obj, &frame);
    }
    if (err) return err;
    return InboundFrame(std::move(frame));
  }
}

bool hasNonFinite(const Json& v) {
  if (v.is_number_float()) return !std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const Json& e : v) {
      if (hasNonFinite(e)) return true;
    }
  }
  return false;
}

std::string ts(base::SysTime t) { return base::FormatRFC3339(t); }

void putIf(OJson& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

OJson typed(const char* type) {
  OJson o = OJson::object();
  o["type"] = type;
  return o;
}

OJson toJSON(const ReadyEvent& e) {
  OJson o = typed("ready");
  o["version"] = e.Version;
  o["transport"] = e.Transport;
  return o;
}
OJson toJSON(const StatusEvent& e) {
  OJson o = typed("status");
  o["transport"] = e.Transport;
  putIf(o, "lastError", e.LastError);
  o["time"] = ts(e.Time);
  return o;
}
OJson toJSON(const LogEvent& e) {
  OJson o = typed("log");
  o["level"] = e.Level;
  o["msg"] = e.Msg;
  if (!e.Fields.is_null() && !e.Fields.empty()) o["fields"] = e.Fields;
  o["time"] = ts(e.Time);
  return o;
}
OJson toJSON(const StatePatchEvent& e) {
  OJson o = typed("state_patch");
  o["userId"] = e.UserID;
  o["chatId"] = e.ChatID;
  o["sessionPath"] = e.SessionPath;
  o["updatedAt"] = ts(e.UpdatedAt);
  return o;
}
OJson toJSON(const FeishuQREvent& e) {
  OJson o = typed("feishu_qr");
  o["url"] = e.URL;
  if (e.ExpireIn != 0) o["expireIn"] = e.ExpireIn;
  o["attempt"] = e.Attempt;
  return o;
}
OJson toJSON(const FeishuBindStatusEvent& e) {
  OJson o = typed("feishu_bind_status");
  o["status"] = e.Status;
  putIf(o, "error", e.Error);
  return o;
}
OJson toJSON(const FeishuBoundEvent& e) {
  OJson o = typed("feishu_bound");
  o["appId"] = e.AppID;
  o["appSecret"] = e.AppSecret;
  putIf(o, "tenantBrand", e.TenantBrand);
  putIf(o, "openId", e.OpenID);
  return o;
}
OJson toJSON(const FeishuUnboundEvent& e) {
  OJson o = typed("feishu_unbound");
  putIf(o, "reason", e.Reason);
  return o;
}
OJson toJSON(const WechatQREvent& e) {
  OJson o = typed("wechat_qr");
  o["url"] = e.URL;
  o["attempt"] = e.Attempt;
  return o;
}
OJson toJSON(const WechatBindStatusEvent& e) {
  OJson o = typed("wechat_bind_status");
  o["status"] = e.Status;
  putIf(o, "error", e.Error);
  return o;
}
OJson toJSON(const WechatBoundEvent& e) {
  OJson o = typed("wechat_bound");
  o["ilink_bot_id"] = e.IlinkBotID;
  putIf(o, "ilink_user_id", e.IlinkUserID);
  putIf(o, "base_url", e.BaseURL);
  return o;
}
OJson toJSON(const WechatUnboundEvent& e) {
  OJson o = typed("wechat_unbound");
  putIf(o, "reason", e.Reason);
  return o;
}
OJson toJSON(const SignalQREvent& e) {
  OJson o = typed("signal_qr");
  o["uri"] = e.URI;
  o["attempt"] = e.Attempt;
  return o;
}
OJson toJSON(const SignalBindStatusEvent& e) {
  OJson o = typed("signal_bind_status");
  o["status"] = e.Status;
  putIf(o, "error", e.Error);
  return o;
}
OJson toJSON(const SignalBoundEvent& e) {
  OJson o = typed("signal_bound");
  putIf(o, "account", e.Account);
  return o;
}
OJson toJSON(const SignalUnboundEvent& e) {
  OJson o = typed("signal_unbound");
  putIf(o, "reason", e.Reason);
  return o;
}

}  // namespace

std::string_view FrameTypeWord(const InboundFrame& f) {
  return std::visit([](const auto& v) { return wordOf(&v); }, f);
}

std::string FrameRecordName(const InboundFrame& f) {
  return std::visit(
      [](const auto& v) {
        return "*hostproto." + std::string(recordName<std::decay_t<decltype(v)>>());
      },
      f);
}

base::Result<InboundFrame> DecodeInbound(std::string_view line) {
  auto parsed = base::ParseJSON(line);
  if (!parsed.ok()) return Error::Wrap("hostproto: parse envelope", parsed.error());
  const Json& obj = *parsed;
  std::string type;
  if (!obj.is_null()) {
    if (!obj.is_object()) {
      return Error::Wrap("hostproto: parse envelope", typeError("", obj, "envelope"));
    }
    if (auto e = base::GetString(obj, "type", &type)) return Error::Wrap("hostproto: parse envelope", e);
  }
  if (type.empty()) return Error::New("hostproto: missing type field");
  bool known = false;
  auto frame = decodeByWord(type, obj, &known);
  if (!known) return Error::New("hostproto: unknown inbound type " + base::Quote(type));
  if (!frame.ok()) return Error::Wrap("hostproto: parse " + type, frame.error());
  return frame;
}

base::Result<std::string> EncodeFrame(const Event& ev) {
  if (const auto* log = std::get_if<LogEvent>(&ev); log && hasNonFinite(log->Fields)) {
    return Error::New("json: unsupported value: non-finite number");
  }
  OJson o = std::visit([](const auto& e) { return toJSON(e); }, ev);
  std::string out = base::EncodeJSON(o, base::JsonOptions{.html_safe = true});
  out.push_back('\n');
  return out;
}

Reader::Reader(int fd)
    : lines_(fd, kMaxLineBytes, kInitialBufferBytes),
      frames_(std::make_shared<FrameQueue>(8)),
      errs_(std::make_shared<ErrorQueue>(1)) {}

void Reader::Run(const base::Ctx& ctx) {
  for (;;) {
    auto line = lines_.ReadLine(ctx);
    if (!line.ok()) {
      const Error& err = line.error();
      if (!err.Is(base::EndOfFile()) && !base::IsContextError(err)) errs_->TryPut(Error(err));
      break;
    }
    if (line->empty()) continue;
    auto frame = DecodeInbound(*line);
    if (!frame.ok()) {
      errs_->TryPut(Error(frame.error()));
      break;
    }
    if (frames_->Put(ctx, std::move(*frame))) break;
  }
  frames_->Close();
}

base::Error Writer::WriteFrame(const Event& ev) {
  auto line = EncodeFrame(ev);
  if (!line.ok()) return Error::Wrap("hostproto: marshal", line.error());
  std::lock_guard<std::mutex> lock(mu_);
  return base::WriteAll(fd_, *line, base::Background());
}

}  // namespace parleyd::hostproto
