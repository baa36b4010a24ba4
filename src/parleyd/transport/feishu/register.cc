#include "parleyd/transport/feishu/register.h"

#include <zlib.h>

#include <algorithm>
#include <map>

#include "base/json.h"

namespace parleyd::feishu {

namespace {

using base::Error;
using base::Json;
using base::OJson;
using Form = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kRegistrationPath = "/oauth/v1/app/registration";
constexpr int64_t kMaxReplyBytes = 1 << 20;
constexpr auto kDefaultLifetime = std::chrono::seconds(600);
constexpr auto kDefaultInterval = std::chrono::seconds(5);
constexpr auto kDefaultSlowDownStep = std::chrono::seconds(5);

struct registerInfo {
  bool present = false;
  std::string OpenID;
  std::string TenantBrand;
};

// One reply of the registration endpoint; only the members of the action's
// reply shape are filled.
struct registrationReply {
  std::string DeviceCode, VerificationURIComplete, UserCode, VerificationURI;
  int64_t Interval = 0, ExpiresIn = 0;
  std::string ClientID, ClientSecret;
  registerInfo UserInfo;
  std::string Error, ErrorDescription;
};

void appendQueryEscaped(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query unescaping ("+" is a blank); false on a malformed escape.
bool queryUnescape(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '+') {
      out->push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return false;
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(s[i]);
    }
  }
  return true;
}

std::string base64URLNoPad(std::string_view data) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (data.size() - i == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (data.size() - i == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

base::Result<std::string> gzipBytes(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Error::New("deflate init failed");
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error::New("deflate failed");
  out.resize(produced);
  return out;
}

OJson stringList(const std::vector<std::string>& v) {
  OJson a = OJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The "tenant"/"user" pair shared by scopes and event items.
OJson tenantUser(const std::vector<std::string>& tenant, const std::vector<std::string>& user) {
  OJson o = OJson::object();
  if (!tenant.empty()) o["tenant"] = stringList(tenant);
  if (!user.empty()) o["user"] = stringList(user);
  return o;
}

bool decodeReply(const std::string& body, registrationReply* r) {
  auto doc = base::ParseJSON(body);
  if (!doc.ok() || !doc->is_object()) return false;
  const Json& j = *doc;
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"device_code", &r->DeviceCode},
           {"verification_uri", &r->VerificationURI},
           {"verification_uri_complete", &r->VerificationURIComplete},
           {"user_code", &r->UserCode},
           {"client_id", &r->ClientID},
           {"client_secret", &r->ClientSecret},
           {"error", &r->Error},
           {"error_description", &r->ErrorDescription}}) {
    if (base::GetString(j, key, out)) return false;
  }
  if (base::GetInt64(j, "interval", &r->Interval) || base::GetInt64(j, "expires_in", &r->ExpiresIn)) return false;
  const Json* info = nullptr;
  if (base::GetObject(j, "user_info", &info)) return false;
  if (info != nullptr) {
    r->UserInfo.present = true;
    if (base::GetString(*info, "open_id", &r->UserInfo.OpenID) ||
        base::GetString(*info, "tenant_brand", &r->UserInfo.TenantBrand)) {
      return false;
    }
  }
  return true;
}

base::Result<registrationReply> postRegistration(const base::Ctx& ctx, const httpx::Client& http,
                                                 const std::string& base, Form form) {
  std::string action;
  for (const auto& [k, v] : form) {
    if (k == "action") action = v;
  }
  httpx::Request req;
  req.method = "POST";
  req.url = base + kRegistrationPath;
  if (req.url.rfind("http://", 0) != 0 && req.url.rfind("https://", 0) != 0) {
    return Error::New("feishu register: build request: unsupported URL " + base::Quote(base));
  }
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = encodeForm(std::move(form));
  req.max_body = kMaxReplyBytes;
  auto resp = http.Do(ctx, req);
  if (!resp.ok()) return Error::Wrap("feishu register: " + action, resp.error());
  registrationReply reply;
  if (!decodeReply(resp->body, &reply)) {
    return Error::New("feishu register: " + action + ": unexpected response (HTTP " + std::to_string(resp->status) +
                      ")");
  }
  return reply;
}

struct pollState {
  std::string device_code;
  std::string base;
  std::string lark_base;
  base::Clock::time_point deadline;
  base::Clock::duration interval;
  base::Clock::duration step;
};

base::Result<RegisterResult> pollRegistration(const base::Ctx& ctx, const httpx::Client& http,
                                              const RegisterOptions& opts, base::TimeSource& clock, pollState st) {
  auto status = [&](const char* s) {
    if (opts.OnStatus) opts.OnStatus(s);
  };
  bool switched = false;
  base::Clock::duration wait{0};  // the first poll goes at once
  for (;;) {
    if (Error e = clock.Sleep(ctx, wait)) return ctx->Done() ? ctx->Err() : e;
    auto reply = postRegistration(ctx, http, st.base, {{"action", "poll"}, {"device_code", st.device_code}});
    if (!reply.ok()) return reply.error();
    if (reply->UserInfo.present && reply->UserInfo.TenantBrand == "lark" && !switched) {
      switched = true;
      status("domain_switched");
      st.base = st.lark_base;
      wait = base::Clock::duration::zero();
      continue;
    }
    if (!reply->ClientID.empty() && !reply->ClientSecret.empty()) {
      RegisterResult r{reply->ClientID, reply->ClientSecret, "", ""};
      if (reply->UserInfo.present) {
        r.OpenID = reply->UserInfo.OpenID;
        r.TenantBrand = reply->UserInfo.TenantBrand;
      }
      return r;
    }
    if (reply->Error.empty() || reply->Error == "authorization_pending") {
      status("polling");
    } else if (reply->Error == "slow_down") {
      st.interval += st.step;
      status("slow_down");
    } else {
      return MakeRegisterError(reply->Error, reply->ErrorDescription);
    }
    if (clock.Now() + st.interval > st.deadline) {
      return MakeRegisterError("expired_token", "二维码已过期，请重新扫码");
    }
    wait = st.interval;
  }
}

}  // namespace

Error MakeRegisterError(std::string code, std::string description) {
  RegisterError re{std::move(code), std::move(description)};
  std::string text = re.Text();
  return Error::WithPayload(std::move(text), std::move(re));
}

const RegisterError* AsRegisterError(const Error& err) { return err.As<RegisterError>(); }

std::string authBaseURL(std::string_view base) {
  std::string s(base);
  if (s.find("://") == std::string::npos) return "https://" + s;
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

std::string encodeForm(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    appendQueryEscaped(out, k);
    out.push_back('=');
    appendQueryEscaped(out, v);
  }
  return out;
}

std::string encodeAddons(const RegisterAddons& a) {
  OJson o = OJson::object();
  if (a.Preset) o["preset"] = *a.Preset;
  if (a.Scopes) o["scopes"] = tenantUser(a.Scopes->Tenant, a.Scopes->User);
  if (a.Events) {
    OJson ev = OJson::object();
    if (a.Events->Items) ev["items"] = tenantUser(a.Events->Items->Tenant, a.Events->Items->User);
    o["events"] = ev;
  }
  if (a.Callbacks) {
    OJson cb = OJson::object();
    if (!a.Callbacks->Items.empty()) cb["items"] = stringList(a.Callbacks->Items);
    o["callbacks"] = cb;
  }
  return base::EncodeJSON(o);
}

base::Result<std::string> buildRegisterQRURL(const std::string& verification_uri, const RegisterOptions& opts) {
  auto parseErr = [&](const std::string& why) {
    return Error::Wrap("feishu register: parse verification uri", Error::New(why));
  };
  for (unsigned char c : verification_uri) {
    if (c < 0x20 || c == 0x7f) return parseErr("invalid control character in URL");
  }
  std::string head = verification_uri, query, fragment;
  if (size_t hash = head.find('#'); hash != std::string::npos) {
    fragment = head.substr(hash);
    head.resize(hash);
  }
  if (size_t q = head.find('?'); q != std::string::npos) {
    query = head.substr(q + 1);
    head.resize(q);
  }
  // Keys in sorted order, each key's values in their order of appearance.
  std::map<std::string, std::vector<std::string>> values;
  size_t pos = 0;
  while (pos <= query.size() && !query.empty()) {
    size_t amp = query.find('&', pos);
    std::string_view part = std::string_view(query).substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string k, v;
      bool ok = queryUnescape(part.substr(0, eq), &k);
      if (eq != std::string_view::npos) ok = ok && queryUnescape(part.substr(eq + 1), &v);
      if (ok) values[k].push_back(v);  // a malformed pair is dropped
    }
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  values["from"] = {"sdk"};
  values["tp"] = {"sdk"};
  if (!opts.Source.empty()) values["source"] = {opts.Source};
  if (opts.Preset) {
    const auto& p = *opts.Preset;
    if (p.Avatar.size() > static_cast<size_t>(kMaxRegisterAvatars)) {
      return Error::New("feishu register: at most " + std::to_string(kMaxRegisterAvatars) + " avatars, got " +
                        std::to_string(p.Avatar.size()));
    }
    for (const auto& a : p.Avatar) {
      if (!a.empty()) values["avatar"].push_back(a);
    }
    if (!p.Name.empty()) values["name"] = {p.Name};
    if (!p.Desc.empty()) values["desc"] = {p.Desc};
  }
  if (opts.Addons) {
    auto gz = gzipBytes(encodeAddons(*opts.Addons));
    if (!gz.ok()) return Error::Wrap("feishu register: gzip addons", gz.error());
    values["addons"] = {base64URLNoPad(*gz)};
  }
  if (opts.CreateOnly) values["createOnly"] = {"true"};
  if (!opts.ClientID.empty()) values["clientID"] = {opts.ClientID};
  Form pairs;
  for (const auto& [k, vs] : values) {
    for (const auto& v : vs) pairs.push_back({k, v});
  }
  return head + "?" + encodeForm(std::move(pairs)) + fragment;
}

RegisterOptions GatewayRegisterOptions() {
  RegisterOptions o;
  RegisterAddons addons;
  addons.Scopes = RegisterScopes{{"im:message", "im:message:send_as_bot", "im:message.p2p_msg:readonly", "im:resource",
                                  "cardkit:card:write", "application:application:patch"},
                                 {}};
  addons.Events = RegisterEvents{RegisterEventItems{{"im.message.receive_v1"}, {}}};
  o.Addons = addons;
  o.Preset = RegisterAppPreset{"Orlix", "Orlix 编程助手，在飞书私聊里直接和你的项目对话。", {}};
  o.Source = "orlix-parleyd";
  o.CreateOnly = true;
  return o;
}

base::Result<RegisterResult> Register(const base::Ctx& ctx, const RegisterOptions& opts) {
  if (!opts.OnQRCode) return Error::New("feishu register: OnQRCode is required");
  const std::string feishu_base =
      authBaseURL(opts.AccountsBaseURL.empty() ? std::string(kFeishuAccountsBaseURL) : opts.AccountsBaseURL);
  std::string lark = opts.LarkAccountsBaseURL;
  if (lark.empty()) lark = opts.AccountsBaseURL;
  if (lark.empty()) lark = kLarkAccountsBaseURL;
  const std::string lark_base = authBaseURL(lark);

  std::shared_ptr<const httpx::Client> http = opts.HTTPClient;
  if (!http) {
    httpx::ClientOptions co;
    co.timeout = std::chrono::seconds(30);
    http = std::make_shared<httpx::Client>(co);
  }
  std::shared_ptr<base::TimeSource> clock = opts.Clock ? opts.Clock : base::RealTime();

  auto begin = postRegistration(ctx, *http, feishu_base,
                                {{"action", "begin"},
                                 {"archetype", "PersonalAgent"},
                                 {"auth_method", "client_secret"},
                                 {"request_user_info", "open_id"}});
  if (!begin.ok()) return begin.error();
  if (!begin->Error.empty()) return MakeRegisterError(begin->Error, begin->ErrorDescription);
  if (begin->DeviceCode.empty() || begin->VerificationURIComplete.empty()) {
    return Error::New("feishu register: platform returned no device code");
  }
  auto link = buildRegisterQRURL(begin->VerificationURIComplete, opts);
  if (!link.ok()) return link.error();

  const std::chrono::seconds lifetime =
      begin->ExpiresIn < 1 ? kDefaultLifetime : std::chrono::seconds(begin->ExpiresIn);
  opts.OnQRCode(*link, lifetime.count());

  pollState st;
  st.device_code = begin->DeviceCode;
  st.base = feishu_base;
  st.lark_base = lark_base;
  st.deadline = clock->Now() + lifetime;
  if (opts.PollInterval.count() > 0) {
    st.interval = opts.PollInterval;
  } else if (begin->Interval >= 1) {
    st.interval = std::chrono::seconds(begin->Interval);
  } else {
    st.interval = kDefaultInterval;
  }
  st.step = opts.SlowDownStep.count() > 0 ? base::Clock::duration(opts.SlowDownStep)
                                          : base::Clock::duration(kDefaultSlowDownStep);
  return pollRegistration(ctx, *http, opts, *clock, std::move(st));
}

}  // namespace parleyd::feishu
