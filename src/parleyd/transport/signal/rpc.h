// The JSON-RPC 2.0 client of signal-cli's HTTP daemon: one request per call,
// POSTed to <endpoint>/api/v1/rpc, with the answer's "error" turned into an
// rpcError and its "result" handed back raw.
//
// Thread safety: rpcCall may run concurrently from any thread; the request-ID
// counter is atomic and the HTTP client is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "parleyd/httpx/httpx.h"

namespace parleyd::signalcli {

// signal-cli's refusal of a request; text "rpc error %d: %s". Found in an
// error's chain with As<rpcError>().
struct rpcError {
  int code = 0;
  std::string message;
};

// Calls method with params on the daemon at endpoint (no trailing "/"). The
// request ID is the counter's next value (the first call carries 1). Errors:
// "signal <label>: <request failure>", "signal <label>: unexpected status %d",
// "signal <label>: decode response: ...", "signal <label>: rpc error %d: %s".
// The result is the answer's "result" (null when absent).
base::Result<base::Json> rpcCall(const httpx::Client& http, const base::Ctx& ctx, const std::string& endpoint,
                                 std::atomic<int64_t>& ids, const std::string& label, const std::string& method,
                                 const base::OJson& params);

// The new message's ID from a send result: its "timestamp" as decimal text.
// Errors: "signal <label>: decode result: ...", "signal <label>: missing
// timestamp in result".
base::Result<std::string> sendResultID(const base::Json& result, const std::string& label);

}  // namespace parleyd::signalcli
