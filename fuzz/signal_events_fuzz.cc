// Fuzz target: the signal-cli event stream as the transport reads it. The
// bytes are split at a point the input chooses and fed to the stream
// decoder in two chunks (so a line or an event may span chunks); the data of
// every event goes through the event decoder. Splitting the same bytes at
// another point yields the same events.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "parleyd/transport/signal/events.h"

namespace {

using namespace parleyd::signalcli;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "signal_events_fuzz: %s\n", what);
    abort();
  }
}

// The event data found in bytes fed as [0, cut) and [cut, end); the error
// that ended the stream, if any.
std::vector<std::string> Events(std::string_view bytes, size_t cut, bool* failed) {
  std::vector<std::string> out;
  EventStreamDecoder dec([&](const std::string& d) {
    out.push_back(d);
    auto ev = DecodeEventFrame(d);
    if (!ev.ok()) Check(!ev.error().message().empty(), "empty event error");
    return base::Error();
  });
  base::Error e = dec.Feed(bytes.substr(0, cut));
  if (!e) e = dec.Feed(bytes.substr(cut));
  if (!e) e = dec.Finish();
  *failed = static_cast<bool>(e);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t cut = bytes.empty() ? 0 : data[0] % (bytes.size() + 1);
  bool failed_a = false, failed_b = false;
  auto a = Events(bytes, cut, &failed_a);
  auto b = Events(bytes, bytes.size(), &failed_b);
  if (!failed_a && !failed_b) Check(a == b, "the chunking changed the events");
  (void)DecodeEventFrame(bytes);
  return 0;
}
