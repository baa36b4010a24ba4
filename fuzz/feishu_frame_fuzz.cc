// Fuzz target: what the Feishu/Lark long connection reads. The input is a
// run of frames, each preceded by its length (two bytes, big-endian); every
// frame is decoded, re-encoded (which must decode to the same frame) and, when
// it is a data frame, fed to the part joiner; each joined payload, and the
// whole input, goes through the event decoders. Nothing may crash; a joined
// payload is never longer than the parts that went in.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parleyd/larkapi/event.h"
#include "parleyd/larkapi/frame.h"

namespace {

namespace lark = parleyd::larkapi;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "feishu_frame_fuzz: %s\n", what);
    abort();
  }
}

void DecodeEvent(const lark::Dispatcher& d, std::string_view payload) {
  auto ev = d.Decode(payload);
  if (!ev.ok()) {
    Check(!ev.error().message().empty(), "empty event error");
    return;
  }
  Check(!ev->event_type.empty(), "event without a type");
  auto msg = lark::DecodeMessageReceive(ev->event);
  if (msg.ok()) {
    for (const auto& m : msg->mentions) (void)m.key.size();
  }
  (void)d.Dispatch(base::Background(), *ev);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  static const lark::Dispatcher* dispatcher = [] {
    auto* d = new lark::Dispatcher("", "fuzz-key");
    d->On(lark::kEventMessageReceive, [](const base::Ctx&, const lark::Event&) { return base::Error(); });
    return d;
  }();

  lark::PartJoiner joiner(lark::PartJoiner::Options{.max_messages = 4, .max_bytes = 1 << 16, .max_parts = 16});
  auto now = base::Clock::now();
  size_t fed = 0;
  while (in.size() >= 2) {
    size_t len = (static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1]);
    in.remove_prefix(2);
    if (len > in.size()) len = in.size();
    std::string_view raw = in.substr(0, len);
    in.remove_prefix(len);
    auto frame = lark::DecodeFrame(raw);
    if (!frame.ok()) continue;
    auto again = lark::DecodeFrame(lark::EncodeFrame(*frame));
    Check(again.ok(), "re-encoded frame does not decode");
    Check(again->headers == frame->headers && again->payload == frame->payload && again->seq_id == frame->seq_id &&
              again->service == frame->service && again->method == frame->method,
          "re-encoded frame differs");
    if (frame->method != lark::kFrameData) continue;
    fed += frame->payload.size();
    auto joined = joiner.AddFrame(*frame, now);
    if (!joined.ok() || !*joined) continue;
    Check((*joined)->size() <= fed, "joined payload longer than its parts");
    DecodeEvent(*dispatcher, **joined);
    auto resp = lark::ResponseFrame(*frame, 200, std::chrono::milliseconds(1));
    Check(lark::DecodeFrame(lark::EncodeFrame(resp)).ok(), "response frame does not decode");
  }
  DecodeEvent(*dispatcher, std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
