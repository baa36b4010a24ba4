// The method table of the helper: each method is a binding that takes the raw
// "params" value of a request (null when the request carries none) and returns
// a result object or an error carrying a protocol Error.
//
// Bindings decode their parameters with the helpers of server/binding.h, which
// turn undecodable parameters into EINVAL "invalid params: ...".
//
// Thread safety: bindings are called concurrently, one task per request.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace farhand::server {

using MethodResult = base::Result<base::OJson>;
using Method = std::function<MethodResult(const base::Json& params)>;
using MethodTable = std::map<std::string, Method>;

// Sends one notification line ({"method":..., "params":...}).
using NotifySink = std::function<void(const std::string& method, base::OJson params)>;

}  // namespace farhand::server
