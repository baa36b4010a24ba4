// Feishu/Lark app registration by link: a device-code style exchange with the
// accounts service ("begin", then "poll" until the user confirms) that creates
// a bot app for the user and hands back its app ID and secret. The user opens
// the one-time link in the Feishu client, checks the proposed name, scopes and
// events, and confirms. A tenant that turns out to be a Lark tenant is polled
// on the Lark accounts host from then on.
//
// Register blocks on the caller's thread until the user confirms, the link
// expires, the service refuses or the context ends. Nothing is logged here;
// progress goes to the callbacks.
//
// Thread safety: Register may run on several threads at once (each call has
// its own state); the callbacks are called on the calling thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "parleyd/httpx/httpx.h"

namespace parleyd::feishu {

// Default hosts of the accounts services and open platforms.
inline constexpr const char* kFeishuAccountsBaseURL = "https://accounts.feishu.cn";
inline constexpr const char* kLarkAccountsBaseURL = "https://accounts.larksuite.com";
inline constexpr const char* kFeishuOpenBaseURL = "https://open.feishu.cn";
inline constexpr const char* kLarkOpenBaseURL = "https://open.larksuite.com";
// Host name shown in the help of `parleyd feishu register -domain`.
inline constexpr const char* kFeishuAccountsHost = "accounts.feishu.cn";

inline constexpr int kMaxRegisterAvatars = 6;

struct RegisterScopes {
  std::vector<std::string> Tenant;  // "tenant", omitted when empty
  std::vector<std::string> User;    // "user", omitted when empty
};

struct RegisterEventItems {
  std::vector<std::string> Tenant;
  std::vector<std::string> User;
};

struct RegisterEvents {
  std::optional<RegisterEventItems> Items;  // "items"
};

struct RegisterCallbacks {
  std::vector<std::string> Items;  // "items", omitted when empty
};

// What the new app asks for; absent members are omitted from the JSON.
struct RegisterAddons {
  std::optional<bool> Preset;
  std::optional<RegisterScopes> Scopes;
  std::optional<RegisterEvents> Events;
  std::optional<RegisterCallbacks> Callbacks;
};

struct RegisterAppPreset {
  std::string Name;
  std::string Desc;
  std::vector<std::string> Avatar;  // at most kMaxRegisterAvatars
};

struct RegisterOptions {
  std::string AccountsBaseURL;      // empty: kFeishuAccountsBaseURL
  std::string LarkAccountsBaseURL;  // empty: AccountsBaseURL, else kLarkAccountsBaseURL
  std::string Source;               // "source" of the link when non-empty
  std::optional<RegisterAddons> Addons;
  std::optional<RegisterAppPreset> Preset;
  bool CreateOnly = false;
  std::string ClientID;
  // Required: the link to show and its lifetime in seconds.
  std::function<void(const std::string& link, int64_t lifetime_seconds)> OnQRCode;
  // Optional progress: "polling", "slow_down", "domain_switched".
  std::function<void(const std::string& status)> OnStatus;
  // Optional; default: a client with a 30 s overall timeout per call.
  std::shared_ptr<const httpx::Client> HTTPClient;
  std::chrono::milliseconds PollInterval{0};  // > 0 overrides the service's interval
  std::chrono::milliseconds SlowDownStep{0};  // <= 0: 5 s
  // Tests: the clock the polling waits on (null: the real clocks).
  std::shared_ptr<base::TimeSource> Clock;
};

struct RegisterResult {
  std::string AppID;
  std::string AppSecret;
  std::string TenantBrand;  // "feishu" or "lark", as the service reports it
  std::string OpenID;       // the registering user
};

// A refusal of the accounts service: its "error" and "error_description".
// The error's text is the code alone, or "code: description".
struct RegisterError {
  std::string Code;
  std::string Description;
  std::string Text() const { return Description.empty() ? Code : Code + ": " + Description; }
};

base::Error MakeRegisterError(std::string code, std::string description);
// The RegisterError in err's chain, or nullptr.
const RegisterError* AsRegisterError(const base::Error& err);

base::Result<RegisterResult> Register(const base::Ctx& ctx, const RegisterOptions& opts);

// The values the gateway registers its bot app with (host coordinator and
// `parleyd feishu register`); the caller fills in the callbacks and hosts.
RegisterOptions GatewayRegisterOptions();

// ---- pieces, exposed for tests ---------------------------------------------

// "https://" put in front of a value without "://"; one trailing "/" removed
// from a value with it.
std::string authBaseURL(std::string_view base);

// The addons as JSON (members in their fixed order, absent ones omitted).
std::string encodeAddons(const RegisterAddons& addons);

// The registration link built from the service's verification link.
base::Result<std::string> buildRegisterQRURL(const std::string& verification_uri, const RegisterOptions& opts);

// application/x-www-form-urlencoded, keys in sorted order (a key's values in
// their given order).
std::string encodeForm(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace parleyd::feishu
