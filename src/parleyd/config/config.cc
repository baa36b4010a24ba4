#include "parleyd/config/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <yaml-cpp/yaml.h>

#include "base/fd.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"

namespace parleyd::config {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// ---- YAML decoding ----------------------------------------------------------
// Each reader leaves the target unchanged when the key is missing or null and
// fails with a message naming the setting when the value has the wrong shape.

std::string Where(const YAML::Node& n) {
  return "line " + std::to_string(n.Mark().line + 1);
}

base::Error ShapeError(const YAML::Node& n, const std::string& key, const std::string& want) {
  return base::Error::New(Where(n) + ": cannot decode " + key + " as " + want);
}

YAML::Node Child(const YAML::Node& parent, const char* key) {
  if (!parent.IsDefined() || !parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  return parent[key];
}

bool Present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }

base::Error ReadString(const YAML::Node& parent, const char* key, const std::string& name, std::string* out) {
  YAML::Node n = Child(parent, key);
  if (!Present(n)) return {};
  if (!n.IsScalar()) return ShapeError(n, name, "a string");
  *out = n.Scalar();
  return {};
}

base::Error ReadBool(const YAML::Node& parent, const char* key, const std::string& name, bool* out) {
  YAML::Node n = Child(parent, key);
  if (!Present(n)) return {};
  if (!n.IsScalar()) return ShapeError(n, name, "a boolean");
  try {
    *out = n.as<bool>();
  } catch (const YAML::Exception&) {
    return ShapeError(n, name, "a boolean (got " + base::Quote(n.Scalar()) + ")");
  }
  return {};
}

base::Error ReadInt(const YAML::Node& parent, const char* key, const std::string& name, int64_t* out) {
  YAML::Node n = Child(parent, key);
  if (!Present(n)) return {};
  if (!n.IsScalar()) return ShapeError(n, name, "an integer");
  try {
    *out = n.as<int64_t>();
  } catch (const YAML::Exception&) {
    return ShapeError(n, name, "an integer (got " + base::Quote(n.Scalar()) + ")");
  }
  return {};
}

base::Error ReadDuration(const YAML::Node& parent, const char* key, const std::string& name, Duration* out) {
  YAML::Node n = Child(parent, key);
  if (!Present(n)) return {};
  if (!n.IsScalar()) return ShapeError(n, name, "a duration");
  // A bare integer counts nanoseconds; everything else is duration text.
  try {
    *out = Duration(n.as<int64_t>());
    return {};
  } catch (const YAML::Exception&) {
  }
  auto d = base::ParseDuration(n.Scalar());
  if (!d.ok()) return base::Error::New(Where(n) + ": " + name + ": " + d.error().message());
  *out = *d;
  return {};
}

base::Error ReadStrings(const YAML::Node& parent, const char* key, const std::string& name,
                        std::vector<std::string>* out) {
  YAML::Node n = Child(parent, key);
  if (!Present(n)) return {};
  if (!n.IsSequence()) return ShapeError(n, name, "a list of strings");
  out->clear();
  for (const auto& item : n) {
    if (!item.IsScalar()) return ShapeError(item, name, "a list of strings");
    out->push_back(item.Scalar());
  }
  return {};
}

base::Error ReadInts(const YAML::Node& parent, const char* key, const std::string& name, std::vector<int64_t>* out) {
  YAML::Node n = Child(parent, key);
  if (!Present(n)) return {};
  if (!n.IsSequence()) return ShapeError(n, name, "a list of integers");
  out->clear();
  for (const auto& item : n) {
    if (!item.IsScalar()) return ShapeError(item, name, "a list of integers");
    try {
      out->push_back(item.as<int64_t>());
    } catch (const YAML::Exception&) {
      return ShapeError(item, name, "a list of integers (got " + base::Quote(item.Scalar()) + ")");
    }
  }
  return {};
}

// Decodes a per-transport record when it is written as a mapping.
template <typename T>
base::Error ReadRecord(const YAML::Node& transport, const char* key, std::optional<T>* out,
                       const std::function<base::Error(const YAML::Node&, T*)>& fill) {
  YAML::Node n = Child(transport, key);
  if (!Present(n)) return {};
  if (!n.IsMap()) return ShapeError(n, std::string("transport.") + key, "a mapping");
  T rec;
  if (base::Error e = fill(n, &rec)) return e;
  *out = std::move(rec);
  return {};
}

#define PARLEY_TRY(expr)               \
  do {                                 \
    if (base::Error e_ = (expr)) return e_; \
  } while (0)

base::Error DecodeConfig(const YAML::Node& root, Config* c) {
  if (!Present(root)) return {};
  if (!root.IsMap()) return base::Error::New(Where(root) + ": the configuration must be a mapping");
  YAML::Node t = Child(root, "transport");
  if (Present(t)) {
    if (!t.IsMap()) return ShapeError(t, "transport", "a mapping");
    auto& tc = c->Transport;
    PARLEY_TRY(ReadString(t, "name", "transport.name", &tc.Name));
    PARLEY_TRY(ReadRecord<FeishuConfig>(t, "feishu", &tc.Feishu, [](const YAML::Node& n, FeishuConfig* r) {
      PARLEY_TRY(ReadBool(n, "allowAll", "transport.feishu.allowAll", &r->AllowAll));
      PARLEY_TRY(ReadString(n, "ownerOpenId", "transport.feishu.ownerOpenId", &r->OwnerOpenID));
      return ReadString(n, "baseUrl", "transport.feishu.baseUrl", &r->BaseURL);
    }));
    {
      YAML::Node m = Child(t, "mock");
      if (Present(m)) tc.Mock = MockConfig{};
    }
    PARLEY_TRY(ReadRecord<WechatConfig>(t, "wechat", &tc.Wechat, [](const YAML::Node& n, WechatConfig* r) {
      PARLEY_TRY(ReadBool(n, "allowAll", "transport.wechat.allowAll", &r->AllowAll));
      PARLEY_TRY(ReadInt(n, "quotaPerWindow", "transport.wechat.quotaPerWindow", &r->QuotaPerWindow));
      PARLEY_TRY(ReadDuration(n, "quotaWindow", "transport.wechat.quotaWindow", &r->QuotaWindow));
      PARLEY_TRY(ReadString(n, "apiBaseUrl", "transport.wechat.apiBaseUrl", &r->APIBaseURL));
      return ReadString(n, "cdnBaseUrl", "transport.wechat.cdnBaseUrl", &r->CDNBaseURL);
    }));
    PARLEY_TRY(ReadRecord<TelegramConfig>(t, "telegram", &tc.Telegram, [](const YAML::Node& n, TelegramConfig* r) {
      PARLEY_TRY(ReadBool(n, "allowAll", "transport.telegram.allowAll", &r->AllowAll));
      PARLEY_TRY(ReadInts(n, "allowedUserIds", "transport.telegram.allowedUserIds", &r->AllowedUserIDs));
      return ReadString(n, "baseUrl", "transport.telegram.baseUrl", &r->BaseURL);
    }));
    PARLEY_TRY(ReadRecord<SlackConfig>(t, "slack", &tc.Slack, [](const YAML::Node& n, SlackConfig* r) {
      PARLEY_TRY(ReadBool(n, "allowAll", "transport.slack.allowAll", &r->AllowAll));
      PARLEY_TRY(ReadStrings(n, "allowedUserIds", "transport.slack.allowedUserIds", &r->AllowedUserIDs));
      PARLEY_TRY(ReadStrings(n, "allowedChannelIds", "transport.slack.allowedChannelIds", &r->AllowedChannelIDs));
      return ReadString(n, "apiBaseUrl", "transport.slack.apiBaseUrl", &r->APIBaseURL);
    }));
    PARLEY_TRY(ReadRecord<DiscordConfig>(t, "discord", &tc.Discord, [](const YAML::Node& n, DiscordConfig* r) {
      PARLEY_TRY(ReadBool(n, "allowAll", "transport.discord.allowAll", &r->AllowAll));
      PARLEY_TRY(ReadStrings(n, "allowedUserIds", "transport.discord.allowedUserIds", &r->AllowedUserIDs));
      PARLEY_TRY(ReadStrings(n, "allowedGuildIds", "transport.discord.allowedGuildIds", &r->AllowedGuildIDs));
      return ReadString(n, "apiBaseUrl", "transport.discord.apiBaseUrl", &r->APIBaseURL);
    }));
    PARLEY_TRY(ReadRecord<SignalConfig>(t, "signal", &tc.Signal, [](const YAML::Node& n, SignalConfig* r) {
      PARLEY_TRY(ReadBool(n, "allowAll", "transport.signal.allowAll", &r->AllowAll));
      PARLEY_TRY(ReadString(n, "endpoint", "transport.signal.endpoint", &r->Endpoint));
      PARLEY_TRY(ReadString(n, "account", "transport.signal.account", &r->Account));
      PARLEY_TRY(ReadString(n, "cliPath", "transport.signal.cliPath", &r->CliPath));
      PARLEY_TRY(ReadString(n, "configDir", "transport.signal.configDir", &r->ConfigDir));
      PARLEY_TRY(ReadString(n, "proxyUrl", "transport.signal.proxyUrl", &r->ProxyURL));
      PARLEY_TRY(ReadString(n, "attachmentsDir", "transport.signal.attachmentsDir", &r->AttachmentsDir));
      return ReadStrings(n, "allowedNumbers", "transport.signal.allowedNumbers", &r->AllowedNumbers);
    }));
    PARLEY_TRY(ReadRecord<WhatsappConfig>(t, "whatsapp", &tc.Whatsapp, [](const YAML::Node& n, WhatsappConfig* r) {
      return ReadStrings(n, "allowedNumbers", "transport.whatsapp.allowedNumbers", &r->AllowedNumbers);
    }));
    PARLEY_TRY(ReadRecord<IMessageConfig>(t, "imessage", &tc.IMessage, [](const YAML::Node& n, IMessageConfig* r) {
      PARLEY_TRY(ReadBool(n, "allowAll", "transport.imessage.allowAll", &r->AllowAll));
      PARLEY_TRY(ReadBool(n, "allowSms", "transport.imessage.allowSms", &r->AllowSms));
      PARLEY_TRY(ReadString(n, "dbPath", "transport.imessage.dbPath", &r->DBPath));
      return ReadStrings(n, "allowedHandles", "transport.imessage.allowedHandles", &r->AllowedHandles);
    }));
  }
  YAML::Node h = Child(root, "hostClient");
  if (Present(h)) {
    if (!h.IsMap()) return ShapeError(h, "hostClient", "a mapping");
    auto& hc = c->HostClient;
    PARLEY_TRY(ReadString(h, "codingAgentBin", "hostClient.codingAgentBin", &hc.CodingAgentBin));
    PARLEY_TRY(ReadStrings(h, "codingAgentArgs", "hostClient.codingAgentArgs", &hc.CodingAgentArgs));
    PARLEY_TRY(ReadString(h, "agentProtocol", "hostClient.agentProtocol", &hc.AgentProtocol));
    PARLEY_TRY(ReadString(h, "permission", "hostClient.permission", &hc.Permission));
    int64_t pool = hc.PoolMaxSize;
    PARLEY_TRY(ReadInt(h, "poolMaxSize", "hostClient.poolMaxSize", &pool));
    if (pool < INT32_MIN || pool > INT32_MAX) {
      return ShapeError(Child(h, "poolMaxSize"), "hostClient.poolMaxSize", "an int (out of range)");
    }
    hc.PoolMaxSize = static_cast<int>(pool);
    PARLEY_TRY(ReadDuration(h, "handshakeTimeout", "hostClient.handshakeTimeout", &hc.HandshakeTimeout));
    PARLEY_TRY(ReadDuration(h, "closeTimeout", "hostClient.closeTimeout", &hc.CloseTimeout));
    PARLEY_TRY(ReadDuration(h, "queueTimeout", "hostClient.queueTimeout", &hc.QueueTimeout));
  }
  YAML::Node l = Child(root, "logging");
  if (Present(l)) {
    if (!l.IsMap()) return ShapeError(l, "logging", "a mapping");
    PARLEY_TRY(ReadString(l, "level", "logging.level", &c->Logging.Level));
    PARLEY_TRY(ReadString(l, "file", "logging.file", &c->Logging.File));
  }
  YAML::Node p = Child(root, "paths");
  if (Present(p)) {
    if (!p.IsMap()) return ShapeError(p, "paths", "a mapping");
    PARLEY_TRY(ReadString(p, "conversationCwd", "paths.conversationCwd", &c->Paths.ConversationCwd));
    PARLEY_TRY(ReadString(p, "state", "paths.state", &c->Paths.State));
    PARLEY_TRY(ReadString(p, "logsDir", "paths.logsDir", &c->Paths.LogsDir));
    PARLEY_TRY(ReadString(p, "wechatState", "paths.wechatState", &c->Paths.WechatState));
    PARLEY_TRY(ReadString(p, "whatsappState", "paths.whatsappState", &c->Paths.WhatsappState));
  }
  return {};
}

base::Error ParseYAML(const std::string& text, YAML::Node* out) {
  try {
    *out = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    return base::Error::New(std::string("yaml: ") + e.what());
  }
  return {};
}

void ApplyEnvOverrides(Config* c) {
  struct Row {
    const char* var;
    std::string* target;
  };
  const Row rows[] = {
      {"PARLEYD_TRANSPORT", &c->Transport.Name},
      {"PARLEYD_CODING_AGENT_BIN", &c->HostClient.CodingAgentBin},
      {"PARLEYD_LOG_LEVEL", &c->Logging.Level},
      {"PARLEYD_LOG_FILE", &c->Logging.File},
      {"PARLEYD_CONVERSATION_CWD", &c->Paths.ConversationCwd},
      {"PARLEYD_STATE", &c->Paths.State},
      {"PARLEYD_LOGS_DIR", &c->Paths.LogsDir},
  };
  for (const auto& r : rows) {
    std::string v = Env(r.var);
    if (!v.empty()) *r.target = v;
  }
}

std::string ExpandTilde(const std::string& path, const std::string& home) {
  if (path == "~") return home;
  if (path.rfind("~/", 0) == 0) return base::Join(home, path.substr(2));
  return path;
}

base::Error ApplyDefaults(Config* c) {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  const std::string dir = base::Join(*home, ".orlix", "parleyd");
  if (c->Transport.Name.empty()) c->Transport.Name = "mock";
  if (c->HostClient.PoolMaxSize == 0) c->HostClient.PoolMaxSize = 8;
  if (c->HostClient.HandshakeTimeout.count() == 0) c->HostClient.HandshakeTimeout = std::chrono::seconds(30);
  if (c->HostClient.CloseTimeout.count() == 0) c->HostClient.CloseTimeout = std::chrono::seconds(5);
  if (c->HostClient.QueueTimeout.count() == 0) c->HostClient.QueueTimeout = std::chrono::minutes(10);
  if (c->Logging.Level.empty()) c->Logging.Level = "info";
  auto& p = c->Paths;
  if (p.ConversationCwd.empty()) p.ConversationCwd = base::Join(dir, "conversation");
  if (p.State.empty()) p.State = base::Join(dir, "state.json");
  if (p.LogsDir.empty()) p.LogsDir = base::Join(dir, "logs");
  if (p.WechatState.empty()) p.WechatState = base::Join(dir, "wechat.json");
  if (p.WhatsappState.empty()) p.WhatsappState = base::Join(dir, "whatsapp.db");
  for (std::string* s : {&p.ConversationCwd, &p.State, &p.LogsDir, &p.WechatState, &p.WhatsappState}) {
    *s = ExpandTilde(*s, *home);
  }
  return {};
}

base::Error Validate(const Config& c) {
  const auto& names = ValidTransportNames();
  bool ok = false;
  std::string joined;
  for (const auto& n : names) {
    if (n == c.Transport.Name) ok = true;
    if (!joined.empty()) joined += ", ";
    joined += n;
  }
  if (!ok) {
    return base::Error::New("config: transport.name must be one of [" + joined + "], got " +
                            base::Quote(c.Transport.Name));
  }
  if (c.HostClient.PoolMaxSize < 1) {
    return base::Error::New("config: hostClient.poolMaxSize must be >= 1, got " +
                            std::to_string(c.HostClient.PoolMaxSize));
  }
  // Zero means the default (filled in before), so only a negative value is
  // left here; every session would otherwise time out at once.
  for (const auto& [name, value] : {std::pair{"handshakeTimeout", c.HostClient.HandshakeTimeout},
                                    std::pair{"closeTimeout", c.HostClient.CloseTimeout},
                                    std::pair{"queueTimeout", c.HostClient.QueueTimeout}}) {
    if (value.count() <= 0) {
      return base::Error::New(std::string("config: hostClient.") + name + " must be > 0, got " +
                              base::FormatDuration(value));
    }
  }
  const std::string& proto = c.HostClient.AgentProtocol;
  if (!proto.empty() && proto != "rpc" && proto != "acp") {
    return base::Error::New("config: hostClient.agentProtocol must be one of [rpc, acp], got " + base::Quote(proto));
  }
  const std::string& perm = c.HostClient.Permission;
  if (!perm.empty() && perm != "ask" && perm != "allow" && perm != "reject") {
    return base::Error::New("config: hostClient.permission must be one of [ask, allow, reject], got " +
                            base::Quote(perm));
  }
  const std::string& lv = c.Logging.Level;
  if (lv != "debug" && lv != "info" && lv != "warn" && lv != "error") {
    return base::Error::New("config: logging.level must be one of [debug, info, warn, error], got " + base::Quote(lv));
  }
  return {};
}

}  // namespace

const std::vector<std::string>& ValidTransportNames() {
  static const std::vector<std::string>* names = new std::vector<std::string>{
      "mock", "feishu", "wechat", "telegram", "slack", "discord", "signal", "whatsapp", "imessage"};
  return *names;
}

base::Result<std::string> HomeDir() {
  std::string home = Env("HOME");
  if (home.empty()) return base::Error::New("resolve home dir: $HOME is not defined");
  return home;
}

base::Result<std::string> ConfigDir() {
  auto home = HomeDir();
  if (!home.ok()) return home.error();
  return base::Join(*home, ".orlix", "parleyd");
}

base::Result<std::string> DefaultConfigPath() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  return base::Join(*dir, "config.yaml");
}

base::Result<std::string> CredentialsPath() {
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  return base::Join(*dir, "credentials.yaml");
}

base::Result<Config> LoadConfig(const std::string& path) {
  Config c;
  if (!path.empty()) {
    auto text = base::ReadFile(path);
    if (!text.ok() && !base::IsNotExist(text.error())) return base::Error::Wrap("read config " + path, text.error());
    if (text.ok()) {
      YAML::Node root;
      base::Error e = ParseYAML(*text, &root);
      if (!e) {
        try {
          e = DecodeConfig(root, &c);
        } catch (const YAML::Exception& ex) {
          e = base::Error::New(std::string("yaml: ") + ex.what());
        }
      }
      if (e) return base::Error::Wrap("parse config " + path, e);
    }
  }
  ApplyEnvOverrides(&c);
  if (base::Error e = ApplyDefaults(&c)) return e;
  if (base::Error e = Validate(c)) return e;
  return c;
}

// ---- credentials ---------------------------------------------------------------

namespace {

std::vector<std::pair<const char*, std::string*>> FieldTargets(Credentials* c) {
  return {
      {"feishu_app_id", &c->Feishu.AppID},   {"feishu_app_secret", &c->Feishu.AppSecret},
      {"telegram_bot_token", &c->Telegram.BotToken}, {"slack_bot_token", &c->Slack.BotToken},
      {"slack_app_token", &c->Slack.AppToken}, {"discord_bot_token", &c->Discord.BotToken},
  };
}

struct FieldRow {
  const char* keychain_key;
  const char* section;
  const char* key;
  const char* env;
};

// credentialFields: keychain key, file value (section.key), environment variable.
constexpr FieldRow kFields[] = {
    {"feishu_app_id", "feishu", "appId", "PARLEYD_FEISHU_APP_ID"},
    {"feishu_app_secret", "feishu", "appSecret", "PARLEYD_FEISHU_APP_SECRET"},
    {"telegram_bot_token", "telegram", "botToken", "PARLEYD_TELEGRAM_BOT_TOKEN"},
    {"slack_bot_token", "slack", "botToken", "PARLEYD_SLACK_BOT_TOKEN"},
    {"slack_app_token", "slack", "appToken", "PARLEYD_SLACK_APP_TOKEN"},
    {"discord_bot_token", "discord", "botToken", "PARLEYD_DISCORD_BOT_TOKEN"},
};

// Fills each still-empty field from the credentials file.
base::Error MergeFileValues(const YAML::Node& root, std::vector<std::pair<const char*, std::string*>>& targets) {
  for (size_t i = 0; i < std::size(kFields); ++i) {
    std::string v;
    YAML::Node section = Child(root, kFields[i].section);
    if (Present(section) && !section.IsMap()) return ShapeError(section, kFields[i].section, "a mapping");
    if (base::Error e =
            ReadString(section, kFields[i].key, std::string(kFields[i].section) + "." + kFields[i].key, &v)) {
      return e;
    }
    if (targets[i].second->empty()) *targets[i].second = v;
  }
  return {};
}

}  // namespace

std::vector<std::string> CredentialEnvNames() {
  std::vector<std::string> names;
  for (const FieldRow& f : kFields) names.emplace_back(f.env);
  return names;
}

std::string DescribeSources(bool k, bool f, bool e) {
  std::vector<const char*> parts;
  if (k) parts.push_back("keychain");
  if (f) parts.push_back("file");
  if (e) parts.push_back("env");
  if (parts.empty()) return "none";
  if (parts.size() == 1) {
    if (k) return "keychain";
    if (f) return "credentials.yaml";
    return "env";
  }
  std::string out = "merged (";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += " + ";
    out += parts[i];
  }
  return out + ")";
}

base::Result<Credentials> LoadCredentials() {
  auto kc = keychain::System();
  return LoadCredentials(*kc, stderr);
}

base::Result<Credentials> LoadCredentials(keychain::Keychain& kc, std::FILE* warn) {
  Credentials c;
  auto targets = FieldTargets(&c);
  bool from_keychain = false, from_file = false, from_env = false;

  for (size_t i = 0; i < std::size(kFields); ++i) {
    auto v = kc.Get(kKeychainService, kFields[i].keychain_key);
    if (!v.ok()) {
      std::fprintf(warn, "warning: keychain unavailable for %s: %s\n", kFields[i].keychain_key,
                   v.error().message().c_str());
      continue;
    }
    if (v->has_value() && !(*v)->empty()) {
      *targets[i].second = **v;
      from_keychain = true;
    }
  }

  auto path = CredentialsPath();
  if (!path.ok()) return path.error();
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (errno != ENOENT) return base::Error::New("stat " + *path + ": " + base::ErrnoText(errno));
  } else {
    unsigned perm = st.st_mode & 0777;
    if (perm & 077) {
      std::fprintf(warn, "warning: %s has permissions %s; recommended 0600 (chmod 0600 %s)\n", path->c_str(),
                   base::Octal(perm).c_str(), path->c_str());
    }
    auto text = base::ReadFile(*path);
    if (!text.ok()) return base::Error::Wrap("read " + *path, text.error());
    YAML::Node root;
    if (base::Error e = ParseYAML(*text, &root)) return base::Error::Wrap("parse " + *path, e);
    if (Present(root) && !root.IsMap()) {
      return base::Error::Wrap("parse " + *path, base::Error::New(Where(root) + ": credentials must be a mapping"));
    }
    base::Error decode_err;
    try {
      decode_err = MergeFileValues(root, targets);
    } catch (const YAML::Exception& ex) {
      decode_err = base::Error::New(std::string("yaml: ") + ex.what());
    }
    if (decode_err) return base::Error::Wrap("parse " + *path, decode_err);
    from_file = true;
  }

  for (size_t i = 0; i < std::size(kFields); ++i) {
    std::string v = Env(kFields[i].env);
    if (!v.empty()) {
      *targets[i].second = v;
      from_env = true;
    }
  }
  c.Source = DescribeSources(from_keychain, from_file, from_env);
  return c;
}

// ---- templates -------------------------------------------------------------------

const base::Error& ErrAlreadyInitialized() {
  static const base::Error* e = new base::Error(base::Error::New("config: already initialized"));
  return *e;
}

namespace {

// Creates path with data unless something (a file or a link) is already
// there, which sets *exists.
base::Error CreateUnlessExists(const std::string& path, const std::string& data, unsigned mode, bool* exists) {
  base::Error err = base::CreateExclusive(path, data, mode);
  *exists = base::IsExist(err);
  if (*exists) return {};
  return err;
}

}  // namespace

base::Error GenerateTemplate(TemplatePaths* paths) {
  *paths = TemplatePaths{};
  auto cfg = DefaultConfigPath();
  if (!cfg.ok()) return cfg.error();
  auto dir = ConfigDir();
  if (!dir.ok()) return dir.error();
  if (base::Error e = base::MakeDirs(*dir, 0700)) return base::Error::Wrap("create config dir", e);
  const std::string creds = base::Join(*dir, "credentials.yaml");

  bool exists = false;
  if (base::Error e = CreateUnlessExists(*cfg, ConfigTemplate(), 0644, &exists)) {
    return base::Error::Wrap("write " + *cfg, e);
  }
  paths->ConfigPath = *cfg;
  if (exists) return ErrAlreadyInitialized();
  if (base::Error e = CreateUnlessExists(creds, CredentialsTemplate(), 0600, &exists)) {
    return base::Error::Wrap("write " + creds, e);
  }
  paths->CredentialsPath = creds;
  return {};
}

}  // namespace parleyd::config
