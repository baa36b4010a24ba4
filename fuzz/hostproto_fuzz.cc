// Fuzz target: host-protocol frames from the desktop app. A line decodes to
// a frame or to an error, never a crash; what decoded is encoded again as the
// outbound frames that carry it (each state entry as a state patch, the line
// itself as a log frame), and those encode to one JSON line that reads back
// to the same values.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>

#include "base/json.h"
#include "base/text.h"
#include "parleyd/hostproto/hostproto.h"

namespace {

using namespace parleyd::hostproto;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "hostproto_fuzz: %s\n", what.c_str());
    abort();
  }
}

base::Json EncodeAndRead(const Event& ev) {
  base::Result<std::string> line = EncodeFrame(ev);
  Check(line.ok(), "EncodeFrame failed");
  Check(!line->empty() && line->back() == '\n' && line->find('\n') == line->size() - 1, "frame is not one line");
  base::Result<base::Json> j = base::ParseJSON(*line);
  Check(j.ok() && j->is_object(), "frame is not a JSON object");
  return *j;
}

std::string Str(const base::Json& j, const char* key) {
  auto it = j.find(key);
  Check(it != j.end() && it->is_string(), std::string("member missing: ") + key);
  return it->get<std::string>();
}

// Strings as the encoder sees them: invalid UTF-8 reads back as U+FFFD.
std::string Normal(const std::string& s) {
  base::Result<base::Json> j = base::ParseJSON(base::EncodeJSON(base::Json(s)));
  return j.ok() && j->is_string() ? j->get<std::string>() : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string line(reinterpret_cast<const char*>(data), size);
  base::Result<InboundFrame> frame = DecodeInbound(line);
  if (!frame.ok()) {
    Check(!frame.error().message().empty(), "empty error text");
    return 0;
  }
  Check(!FrameTypeWord(*frame).empty() && !FrameRecordName(*frame).empty(), "frame without a type word");

  if (const auto* init = std::get_if<InitFrame>(&*frame)) {
    for (const SessionStateEntry& e : init->State) {
      base::Json j = EncodeAndRead(StatePatchEvent{e.UserID, e.ChatID, e.SessionPath, e.UpdatedAt});
      Check(Str(j, "userId") == Normal(e.UserID), "userId changed");
      Check(Str(j, "chatId") == Normal(e.ChatID), "chatId changed");
      Check(Str(j, "sessionPath") == Normal(e.SessionPath), "sessionPath changed");
      base::Result<base::SysTime> t = base::ParseRFC3339(Str(j, "updatedAt"));
      Check(t.ok(), "updatedAt does not read back");
      Check(*t == e.UpdatedAt, "updatedAt changed: " + Str(j, "updatedAt"));
    }
    base::Json j = EncodeAndRead(StatusEvent{"connected", init->ConversationCwd, base::ZeroTime()});
    if (!init->ConversationCwd.empty()) Check(Str(j, "lastError") == Normal(init->ConversationCwd), "text changed");
  }

  base::Result<base::Json> raw = base::ParseJSON(line);
  Check(raw.ok() && raw->is_object(), "a decoded frame is a JSON object");
  base::Json j = EncodeAndRead(LogEvent{"info", line, *raw, base::ZeroTime()});
  if (!raw->empty()) {
    auto it = j.find("fields");
    Check(it != j.end() && *it == *raw, "log fields changed");
  }
  return 0;
}
