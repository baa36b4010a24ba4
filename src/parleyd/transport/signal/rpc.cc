#include "parleyd/transport/signal/rpc.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

#include "base/fd.h"
#include "base/line_reader.h"
#include "base/text.h"

namespace parleyd::signalcli {

using base::Error;
using base::Json;

namespace {
// Longest answer line read from the socket (4 MiB).
constexpr size_t kMaxAnswerLine = 4u << 20;
}  // namespace

std::string encodeRequest(std::atomic<int64_t>& ids, const std::string& method, const base::OJson& params,
                          int64_t* id) {
  base::OJson req;
  req["jsonrpc"] = "2.0";
  *id = ids.fetch_add(1) + 1;
  req["id"] = *id;
  req["method"] = method;
  req["params"] = params;
  return base::EncodeJSON(req) + "\n";
}

base::Result<Json> resultOf(const Json& answer, const std::string& label) {
  const std::string prefix = "signal " + label;
  if (!answer.is_object()) {
    return Error::Wrap(prefix + ": decode response",
                       Error::New(std::string("json: cannot unmarshal ") + answer.type_name() + " into rpcResponse"));
  }
  const Json* err = base::FindMember(answer, "error");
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
  const Json* result = base::FindMember(answer, "result");
  return result ? *result : Json();
}

base::Result<Json> rpcCall(const httpx::Client& http, const base::Ctx& ctx, const std::string& endpoint,
                           std::atomic<int64_t>& ids, const std::string& label, const std::string& method,
                           const base::OJson& params) {
  const std::string prefix = "signal " + label;
  int64_t id = 0;
  std::string body = encodeRequest(ids, method, params, &id);
  body.pop_back();
  httpx::Request r;
  r.method = "POST";
  r.url = endpoint + "/api/v1/rpc";
  r.headers = {{"Content-Type", "application/json"}};
  r.body = std::move(body);
  auto resp = http.Do(ctx, r);
  if (!resp.ok()) return Error::Wrap(prefix, resp.error());
  if (resp->status != 200 && resp->status != 201) {
    return Error::New(prefix + ": unexpected status " + std::to_string(resp->status));
  }
  auto parsed = base::ParseJSON(resp->body);
  if (!parsed.ok()) return Error::Wrap(prefix + ": decode response", parsed.error());
  return resultOf(*parsed, label);
}

base::Result<base::UniqueFd> dialUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Error::New("dial unix " + path + ": path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(base::SocketCloexec(AF_UNIX, SOCK_STREAM, 0));
  if (!fd.valid()) return base::SysError("dial unix " + path, errno);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::SysError("dial unix " + path, errno);
  }
  return fd;
}

base::Result<Json> socketCall(const base::Ctx& parent, const std::string& socket_path, std::atomic<int64_t>& ids,
                              const std::string& label, const std::string& method, const base::OJson& params,
                              std::chrono::milliseconds timeout) {
  const std::string prefix = "signal " + label;
  auto fd = dialUnix(socket_path);
  if (!fd.ok()) return Error::Wrap(prefix, fd.error());
  auto [ctx, cancel] = base::WithTimeout(parent, timeout);
  struct Cancel {
    base::CancelFunc f;
    ~Cancel() { f(); }
  } on_exit{cancel};
  int64_t id = 0;
  if (Error e = base::WriteAll(fd->get(), encodeRequest(ids, method, params, &id), ctx)) {
    if (parent->Done()) return parent->Err();
    return Error::Wrap(prefix, e);
  }
  base::LineReader lines(fd->get(), kMaxAnswerLine, 4096);
  for (;;) {
    auto line = lines.ReadLine(ctx);
    if (!line.ok()) {
      if (parent->Done()) return parent->Err();
      if (ctx->Done()) return Error::New(prefix + ": no answer in " + base::FormatDuration(timeout));
      return Error::Wrap(prefix, line.error());
    }
    auto parsed = base::ParseJSON(*line);
    if (!parsed.ok()) return Error::Wrap(prefix + ": decode response", parsed.error());
    // Notifications carry a method and no ID; only our own answer counts.
    const Json* got = parsed->is_object() ? base::FindMember(*parsed, "id") : nullptr;
    if (!got || !got->is_number_integer() || got->get<int64_t>() != id) continue;
    return resultOf(*parsed, label);
  }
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
