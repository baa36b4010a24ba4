#include "parleyd/logger/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/fd.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"

namespace parleyd::logger {

struct Logger::Core {
  std::mutex mu;
  Level level = Level::kInfo;
  bool discard = false;
  std::FILE* console = nullptr;
  int fd = -1;
  std::function<std::chrono::system_clock::time_point()> now;

  ~Core() {
    if (fd >= 0) ::close(fd);
  }
};

namespace {
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}
}  // namespace

Field Seconds(std::string key, std::chrono::nanoseconds d) {
  return Field{std::move(key), base::Json(std::chrono::duration<double>(d).count())};
}

base::Result<Level> ParseLevel(std::string_view text) {
  if (text == "debug") return Level::kDebug;
  if (text == "info" || text.empty()) return Level::kInfo;
  if (text == "warn") return Level::kWarn;
  if (text == "error") return Level::kError;
  return base::Error::New("logger: unknown level " + base::Quote(text));
}

std::string FormatLocalTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) {
    frac += 1000;
    secs -= 1;
  }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char date[32], zone[8];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%z", &tm);
  char out[64];
  std::snprintf(out, sizeof out, "%s.%03ld%s", date, frac, zone);
  return out;
}

std::string FormatCaller(const char* file, int line) {
  if (file == nullptr) return "";
  std::string_view f(file);
  size_t last = f.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = f.rfind('/', last - 1);
    f = f.substr(prev == std::string_view::npos ? 0 : prev + 1);
  }
  return std::string(f) + ":" + std::to_string(line);
}

bool Logger::Enabled(Level level) const { return !core_->discard && level >= core_->level; }

void Logger::LogAt(Level level, std::string_view msg, const Fields& fields, const char* file, int line) {
  if (!Enabled(level)) return;
  const auto t = core_->now ? core_->now() : std::chrono::system_clock::now();
  const std::string when = FormatLocalTime(t);
  const std::string caller = FormatCaller(file, line);

  base::OJson obj = base::OJson::object();
  for (const auto& f : fields) obj[f.key] = base::OJson(f.value);

  std::string console = when + "\t" + Upper(LevelName(level)) + "\t";
  if (!name_.empty()) console += name_ + "\t";
  if (!caller.empty()) console += caller + "\t";
  console += std::string(msg);
  if (!fields.empty()) console += "\t" + base::EncodeJSON(obj);
  console += "\n";

  std::string fileLine;
  if (core_->fd >= 0) {
    base::OJson entry = base::OJson::object();
    entry["l"] = std::string(LevelName(level));
    entry["t"] = when;
    if (!name_.empty()) entry["n"] = name_;
    if (!caller.empty()) entry["c"] = caller;
    entry["msg"] = std::string(msg);
    for (auto it = obj.begin(); it != obj.end(); ++it) entry[it.key()] = it.value();
    fileLine = base::EncodeJSON(entry) + "\n";
  }

  std::lock_guard<std::mutex> l(core_->mu);
  if (core_->console) {
    std::fwrite(console.data(), 1, console.size(), core_->console);
    std::fflush(core_->console);
  }
  if (core_->fd >= 0) {
    // A failing log file never stops the gateway.
    (void)base::WriteAllBlocking(core_->fd, fileLine, "log file");
  }
}

std::shared_ptr<Logger> Logger::Named(const std::string& name) const {
  return std::make_shared<Logger>(core_, name_.empty() ? name : name_ + "." + name);
}

void Logger::Sync() {
  std::lock_guard<std::mutex> l(core_->mu);
  if (core_->console) std::fflush(core_->console);
  if (core_->fd >= 0) ::fsync(core_->fd);
}

std::shared_ptr<Logger> Discard() {
  auto core = std::make_shared<Logger::Core>();
  core->discard = true;
  return std::make_shared<Logger>(core, "");
}

NewResult New(std::string_view level, const std::string& file, const Options& opts) {
  auto lv = ParseLevel(level);
  if (!lv.ok()) return {Discard(), lv.error()};
  auto core = std::make_shared<Logger::Core>();
  core->level = *lv;
  core->console = opts.console;
  core->now = opts.now;
  if (!file.empty()) {
    if (base::Error e = base::MakeDirs(base::DirName(file), 0700)) {
      return {Discard(), base::Error::Wrap("create log dir", e)};
    }
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      return {Discard(), base::Error::Wrap("open log file", base::SysError("open " + file, errno))};
    }
    core->fd = fd;
  }
  return {std::make_shared<Logger>(core, ""), base::Error()};
}

}  // namespace parleyd::logger
