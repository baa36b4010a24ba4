// Binding an account: QR issue, status polling, refresh of expired codes and
// the data-centre redirect.
#include <chrono>
#include <utility>

#include "parleyd/ilink/client.h"
#include "parleyd/ilink/media.h"
#include "parleyd/ilink/url_policy.h"

namespace parleyd::ilink {

using base::Error;

namespace {

// Codes shown in one bind: the first and two refreshes.
constexpr int kMaxQRCodes = 3;

// A redirect names a host, optionally with a port: nothing that could turn
// the base into another path, user or query.
bool ValidRedirectHost(const std::string& host) {
  if (host.empty()) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == ':' || c == '[' || c == ']' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The redirected base keeps the scheme of the configured API base: https
// for the real service, http only for a local server configured as such.
std::string RedirectBase(const std::string& api_base, const std::string& host) {
  std::string scheme = "https";
  if (api_base.size() >= 7 && (api_base.compare(0, 7, "http://") == 0 || api_base.compare(0, 7, "HTTP://") == 0)) {
    scheme = "http";
  }
  return scheme + "://" + host;
}

}  // namespace

base::Result<QRCode> Client::GenerateQR(const base::Ctx& ctx) {
  base::Result<Json> v = getJSON(ctx, api_base_url_, "ilink/bot/get_bot_qrcode?bot_type=3", api_timeout_,
                                 "get_bot_qrcode");
  if (!v.ok()) return Error::Wrap("ilink: get_bot_qrcode", v.error());
  QRCodeResp resp;
  if (Error e = DecodeQRCodeResp(*v, &resp)) {
    return Error::Wrap("ilink: get_bot_qrcode", Error::Wrap("ilink: unmarshal get_bot_qrcode", e));
  }
  if (resp.qrcode.empty()) return Error::New("ilink: get_bot_qrcode returned empty token");
  logger_->Info("ilink QR code issued", {{"imgContentLen", static_cast<int64_t>(resp.qrcode_img_content.size())}});
  QRCode qr;
  qr.token = std::move(resp.qrcode);
  qr.img_content = std::move(resp.qrcode_img_content);
  qr.issued_at = std::chrono::system_clock::now();
  return qr;
}

base::Result<QRStatusResp> Client::pollQRStatus(const base::Ctx& ctx, const std::string& base,
                                                 const std::string& token) {
  base::Result<Json> v = getJSON(ctx, base, "ilink/bot/get_qrcode_status?qrcode=" + QueryEscape(token),
                                 long_poll_timeout_, "get_qrcode_status");
  if (!v.ok()) return v.error();
  QRStatusResp resp;
  if (Error e = DecodeQRStatusResp(*v, &resp)) return Error::Wrap("ilink: unmarshal get_qrcode_status", e);
  return resp;
}

base::Result<BindResult> Client::WaitForBind(const base::Ctx& ctx, const QRCode& first, StatusCallback on_status) {
  if (first.token.empty()) return Error::New("ilink: WaitForBind requires a non-nil QRCode");
  auto deadline = base::Clock::now() + bind_timeout_;
  if (auto d = ctx->Deadline(); d && *d < deadline) deadline = *d;
  std::string base = api_base_url_;
  std::string token = first.token;
  int expired = 1;
  auto notify = [&](const QRStatus& status, const QRCode* qr, const std::string& redirected) {
    if (on_status) on_status(status, qr, redirected);
  };

  while (base::Clock::now() < deadline) {
    if (Error e = ctx->Err()) return e;
    base::Result<QRStatusResp> st = pollQRStatus(ctx, base, token);
    if (!st.ok()) {
      if (IsTimeoutError(st.error())) {
        logger_->Debug("ilink QR poll timeout, will retry", {{"err", st.error().message()}});
        continue;
      }
      logger_->Warn("ilink QR poll network error, retrying", {{"err", st.error().message()}});
      if (Error e = base::SleepFor(ctx, qr_poll_interval_)) return e;
      continue;
    }
    const QRStatusResp& s = *st;
    notify(s.status, nullptr, "");
    if (s.status == "wait" || s.status == "scaned") {
      // Still waiting for the user.
    } else if (s.status == "expired") {
      expired++;
      if (expired > kMaxQRCodes) {
        return Error::New("ilink: QR expired " + std::to_string(kMaxQRCodes) + " times, giving up");
      }
      logger_->Info("ilink QR expired, refreshing", {{"attempt", expired}});
      base::Result<QRCode> fresh = GenerateQR(ctx);
      if (!fresh.ok()) return Error::Wrap("ilink: refresh QR", fresh.error());
      token = fresh->token;
      notify("expired", &*fresh, "");
    } else if (s.status == "confirmed") {
      if (s.ilink_bot_id.empty()) return Error::New("ilink: confirmed status missing ilink_bot_id");
      // The messaging base carries the bot token: https only (loopback aside).
      if (!s.baseurl.empty()) {
        if (Error e = CheckBaseURL(s.baseurl, "confirmed base_url")) return e;
      }
      SetCredentials(s.bot_token, s.ilink_bot_id, s.ilink_user_id, s.baseurl);
      logger_->Info("ilink bind confirmed", {{"bot_id", s.ilink_bot_id}, {"base_url", s.baseurl}});
      BindResult result;
      result.credentials = Credentials{s.bot_token, s.ilink_bot_id, s.ilink_user_id, s.baseurl};
      return result;
    } else if (s.status == "scaned_but_redirect") {
      if (s.redirect_host.empty()) {
        logger_->Warn("ilink scaned_but_redirect without redirect_host");
      } else if (!ValidRedirectHost(s.redirect_host)) {
        logger_->Warn("ilink scaned_but_redirect with invalid redirect_host", {{"host", s.redirect_host}});
      } else if (Error e = CheckBaseURL(RedirectBase(api_base_url_, s.redirect_host), "redirect")) {
        logger_->Warn("ilink scaned_but_redirect to a plain-http host refused", {{"host", s.redirect_host}});
      } else {
        base = RedirectBase(api_base_url_, s.redirect_host);
        logger_->Info("ilink IDC redirect", {{"host", base}});
        notify(s.status, nullptr, base);
      }
    } else {
      logger_->Warn("ilink unknown QR status", {{"status", s.status}});
    }
    if (Error e = base::SleepFor(ctx, qr_poll_interval_)) return e;
  }
  return Error::New("ilink: bind timed out, please retry");
}

}  // namespace parleyd::ilink
