#include "parleyd/transport/signal/rpc.h"

namespace parleyd::signalcli {

using base::Error;
using base::Json;

base::Result<Json> rpcCall(const httpx::Client& http, const base::Ctx& ctx, const std::string& endpoint,
                           std::atomic<int64_t>& ids, const std::string& label, const std::string& method,
                           const base::OJson& params) {
  const std::string prefix = "signal " + label;
  base::OJson req;
  req["jsonrpc"] = "2.0";
  req["id"] = ids.fetch_add(1) + 1;
  req["method"] = method;
  req["params"] = params;
  httpx::Request r;
  r.method = "POST";
  r.url = endpoint + "/api/v1/rpc";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = base::EncodeJSON(req);
  auto resp = http.Do(ctx, r);
  if (!resp.ok()) return Error::Wrap(prefix, resp.error());
  if (resp->status != 200 && resp->status != 201) {
    return Error::New(prefix + ": unexpected status " + std::to_string(resp->status));
  }
  auto parsed = base::ParseJSON(resp->body);
  if (!parsed.ok()) return Error::Wrap(prefix + ": decode response", parsed.error());
  if (!parsed->is_object()) {
    return Error::Wrap(prefix + ": decode response",
                       Error::New(std::string("json: cannot unmarshal ") + parsed->type_name() + " into rpcResponse"));
  }
  const Json* err = base::FindMember(*parsed, "error");
  if (err && !err->is_null()) {
    if (!err->is_object()) {
      return Error::Wrap(prefix + ": decode response",
                         Error::New(std::string("json: cannot unmarshal ") + err->type_name() + " into rpcError"));
    }
    rpcError re;
    Error de = base::GetInt(*err, "code", &re.code);
    if (!de) de = base::GetString(*err, "message", &re.message);
    if (de) return Error::Wrap(prefix + ": decode response", de);
    std::string text = "rpc error " + std::to_string(re.code) + ": " + re.message;
    return Error::Wrap(prefix, Error::WithPayload(text, re));
  }
  const Json* result = base::FindMember(*parsed, "result");
  return result ? *result : Json();
}

base::Result<std::string> sendResultID(const Json& result, const std::string& label) {
  const std::string prefix = "signal " + label;
  int64_t ts = 0;
  if (!result.is_null()) {
    if (!result.is_object()) {
      return Error::Wrap(prefix + ": decode result",
                         Error::New(std::string("json: cannot unmarshal ") + result.type_name() + " into sendResult"));
    }
    if (Error e = base::GetInt64(result, "timestamp", &ts)) return Error::Wrap(prefix + ": decode result", e);
  }
  if (ts == 0) return Error::New(prefix + ": missing timestamp in result");
  return std::to_string(ts);
}

}  // namespace parleyd::signalcli
