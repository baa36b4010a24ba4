#include "testing/fake_feishu_accounts/fake_feishu_accounts.h"

#include <zlib.h>

#include <cstdint>

namespace fake_feishu_accounts {

namespace {

std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    std::string_view part = body.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      out[fake_telegram::PercentDecode(part.substr(0, eq), true)] = eq == std::string_view::npos ? "" : fake_telegram::PercentDecode(part.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

}  // namespace

FakeAccounts::FakeAccounts()
    : http_([this](const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w) { Handle(req, w); }) {}

FakeAccounts::~FakeAccounts() { Stop(); }

base::Error FakeAccounts::Start() { return http_.Start(); }
void FakeAccounts::Stop() { http_.Stop(); }
std::string FakeAccounts::base_url() const { return http_.base_url(); }

void FakeAccounts::SetBegin(int64_t interval, int64_t expires_in) {
  std::lock_guard<std::mutex> lock(mu_);
  interval_ = interval;
  expires_in_ = expires_in;
}

void FakeAccounts::SetVerificationURI(std::string uri) {
  std::lock_guard<std::mutex> lock(mu_);
  verification_uri_ = std::move(uri);
}

void FakeAccounts::FailBegin(std::string error, std::string description) {
  std::lock_guard<std::mutex> lock(mu_);
  begin_failure_ = Json{{"error", error}, {"error_description", description}};
}

void FakeAccounts::GarbageBegin(int http_status) {
  std::lock_guard<std::mutex> lock(mu_);
  garbage_begin_ = http_status;
}

void FakeAccounts::SetDeviceCode(std::string code) {
  std::lock_guard<std::mutex> lock(mu_);
  device_code_ = std::move(code);
}

std::string FakeAccounts::device_code() const {
  std::lock_guard<std::mutex> lock(mu_);
  return device_code_;
}

void FakeAccounts::QueuePoll(Json reply) {
  std::lock_guard<std::mutex> lock(mu_);
  polls_.push_back(std::move(reply));
}

void FakeAccounts::QueuePollError(const std::string& error, const std::string& description) {
  Json r = {{"error", error}};
  if (!description.empty()) r["error_description"] = description;
  QueuePoll(std::move(r));
}

void FakeAccounts::QueueConfirm(const std::string& app_id, const std::string& app_secret, const std::string& open_id,
                                const std::string& tenant_brand) {
  QueuePoll(Json{{"client_id", app_id},
                 {"client_secret", app_secret},
                 {"user_info", {{"open_id", open_id}, {"tenant_brand", tenant_brand}}}});
}

std::vector<Call> FakeAccounts::Calls(const std::string& action) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    if (action.empty() || c.action == action) out.push_back(c);
  }
  return out;
}

bool FakeAccounts::WaitForCalls(const std::string& action, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t k = 0;
    for (const auto& c : calls_) k += (action.empty() || c.action == action) ? 1 : 0;
    return k >= n;
  });
}

void FakeAccounts::Handle(const fake_telegram::HttpRequest& req, fake_telegram::ResponseWriter& w) {
  if (req.path != "/oauth/v1/app/registration" || req.method != "POST") {
    w.Reply(404, "text/plain", "404 page not found");
    return;
  }
  Call call;
  call.form = parseForm(req.body);
  call.action = call.form["action"];
  call.content_type = req.Header("Content-Type");
  call.raw_body = req.body;
  Json reply;
  int status = 200;
  std::string garbage;
  {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(call);
    cv_.notify_all();
    if (call.action == "begin") {
      if (garbage_begin_ != 0) {
        status = garbage_begin_;
        garbage_begin_ = 0;
        garbage = "<html>bad gateway</html>";
      } else if (!begin_failure_.is_null()) {
        reply = begin_failure_;
        begin_failure_ = nullptr;
        status = 400;
      } else {
        begun_ = true;
        const std::string uri =
            verification_uri_.empty() ? http_.base_url() + "/page/launcher?user_code=UC-1&flow=x" : verification_uri_;
        reply = {{"device_code", device_code_}, {"verification_uri", http_.base_url() + "/page/launcher"},
                 {"verification_uri_complete", uri}, {"user_code", "UC-1"},
                 {"interval", interval_},           {"expires_in", expires_in_}};
      }
    } else if (call.action == "poll") {
      if (call.form["device_code"] != device_code_) {
        reply = {{"error", "invalid_grant"}, {"error_description", "unknown device code"}};
        status = 400;
      } else if (!polls_.empty()) {
        reply = polls_.front();
        polls_.pop_front();
        if (reply.contains("error")) status = 400;
      } else {
        reply = {{"error", "authorization_pending"}};
        status = 400;
      }
    } else {
      reply = {{"error", "invalid_request"}, {"error_description", "unknown action"}};
      status = 400;
    }
  }
  if (!garbage.empty()) {
    w.Reply(status, "text/html", garbage);
    return;
  }
  w.Reply(status, "application/json", reply.dump());
}

std::string DecodeAddons(const std::string& s) {
  static const std::string kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string raw;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    acc = (acc << 6) | static_cast<uint32_t>(kAlpha.find(c));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  z_stream zs{};
  inflateInit2(&zs, 15 + 16);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(raw.data());
  zs.avail_in = static_cast<uInt>(raw.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = inflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : "";
}

}  // namespace fake_feishu_accounts
