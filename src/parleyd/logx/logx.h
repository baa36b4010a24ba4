// Logger is the small structured-logging interface that packages of the
// gateway log through: a level, a fixed English message and named fields in
// the order given. Host mode forwards each call as a "log" frame to the
// desktop app; standalone mode writes console/file lines; tests capture or
// drop them. Field values are JSON values (strings, numbers, booleans, lists,
// objects); a field list keeps the caller's order, but sinks that write one
// JSON object (the "log" frame) sort its keys and keep the last duplicate.
// Never pass secrets (tokens, app secrets) as fields.
//
// Thread safety: implementations must accept calls from several threads at
// once. NopLogger() is shared and stateless.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace parleyd::logx {

enum class Level { kDebug, kInfo, kWarn, kError };

// "debug", "info", "warn" or "error".
std::string_view LevelName(Level level);

// One named field, e.g. {"err", err.message()} or {"count", 3}.
struct Field {
  std::string key;
  base::Json value;
};
using Fields = std::vector<Field>;

class Logger {
 public:
  virtual ~Logger() = default;

  // The one operation implementations provide.
  virtual void Log(Level level, std::string_view message, const Fields& fields) = 0;

  void Debug(std::string_view message, const Fields& fields = {}) { Log(Level::kDebug, message, fields); }
  void Info(std::string_view message, const Fields& fields = {}) { Log(Level::kInfo, message, fields); }
  void Warn(std::string_view message, const Fields& fields = {}) { Log(Level::kWarn, message, fields); }
  void Error(std::string_view message, const Fields& fields = {}) { Log(Level::kError, message, fields); }
};

// A logger that drops everything. Never null.
std::shared_ptr<Logger> NopLogger();

// Returns logger, or NopLogger() when logger is null.
std::shared_ptr<Logger> OrNop(std::shared_ptr<Logger> logger);

}  // namespace parleyd::logx
