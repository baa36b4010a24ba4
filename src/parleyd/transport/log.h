// The log callback the chat transports take: where their log lines go. A
// line is a level ("debug", "info", "warn", "error"), a fixed English message
// and named fields. Host mode turns each call into a log frame; standalone
// mode writes it to its logger. An empty LogFn drops the lines.
//
// Thread safety: calling a LogFn is as safe as its fn; the callbacks host and
// standalone mode install may be called from any thread.
#pragma once

#include <functional>
#include <string>

#include "base/json.h"

namespace parleyd::transport {

struct LogFn {
  std::function<void(const std::string& level, const std::string& message, const base::Json& fields)> fn;
  void operator()(const std::string& level, const std::string& message,
                  const base::Json& fields = base::Json::object()) const {
    if (fn) fn(level, message, fields);
  }
};

}  // namespace parleyd::transport
