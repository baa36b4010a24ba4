// The JSON-RPC 2.0 clients of signal-cli's daemon: over HTTP one request per
// call, POSTed to <endpoint>/api/v1/rpc; over the daemon's unix socket one
// line-delimited request per call on a connection of its own (a connection
// that never subscribes gets no "receive" notifications in manual receive
// mode, and any it gets are skipped). The answer's "error" becomes an
// rpcError, its "result" is handed back raw.
//
// Thread safety: both calls may run concurrently from any thread; the
// request-ID counter is atomic and the HTTP client is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fd.h"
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

// The same call over signal-cli's unix socket at socket_path, answered
// within timeout. Errors as rpcCall's, with "signal <label>: dial ...",
// "signal <label>: no answer in %s" for the transport failures.
base::Result<base::Json> socketCall(const base::Ctx& ctx, const std::string& socket_path,
                                    std::atomic<int64_t>& ids, const std::string& label, const std::string& method,
                                    const base::OJson& params, std::chrono::milliseconds timeout);

// Connects a stream socket to the unix socket at path (close-on-exec).
base::Result<base::UniqueFd> dialUnix(const std::string& path);

// One encoded request line (with its line feed) and its ID.
std::string encodeRequest(std::atomic<int64_t>& ids, const std::string& method, const base::OJson& params,
                          int64_t* id);
// The result of a decoded JSON-RPC answer, or its rpcError wrapped as
// "signal <label>: rpc error %d: %s".
base::Result<base::Json> resultOf(const base::Json& answer, const std::string& label);

// The new message's ID from a send result: its "timestamp" as decimal text.
// Errors: "signal <label>: decode result: ...", "signal <label>: missing
// timestamp in result".
base::Result<std::string> sendResultID(const base::Json& result, const std::string& label);

}  // namespace parleyd::signalcli
