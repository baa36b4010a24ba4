// Fuzz target: coding-agent output lines, decoded as the bridge decodes them
// and fed through a bridge over a recording transport, so that the chunking,
// the cut at character boundaries, the edit throttle and the digest run too.
// The first bytes choose the platform (edits, line-cut chunks or one digest;
// reactions; a length limit; calls that fail) and the pace of the events; the
// rest are the agent's lines. The turn always ends (the queue closes or
// "agent_end" follows), every text sent or edited fits the limit, is not
// empty and, when the agent wrote valid UTF-8, is valid UTF-8 (a line that is
// not JSON is quoted as written in an error text; the transports' JSON
// encoders replace what is invalid), and only messages that were sent are
// edited.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "parleyd/bridge/bridge.h"
#include "parleyd/hostclient/messages.h"
#include "testing/recording_transport/recording_transport.h"

namespace {

namespace fakes = parleyd::fakes;
using parleyd::transport::Capabilities;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "agent_events_fuzz: %s\n", what.c_str());
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Capabilities caps;
  switch (in.ConsumeIntegralInRange<int>(0, 2)) {
    case 0: caps.SupportsMessageEdit = true; break;
    case 1: break;
    default: caps.DeferUntilTurnEnd = true; break;
  }
  const bool limited = in.ConsumeBool();
  if (limited) caps.MaxMessageLength = in.ConsumeIntegralInRange<int64_t>(4, 64);
  const bool reactor = in.ConsumeBool();
  const bool button = in.ConsumeBool();
  const bool close_queue = in.ConsumeBool();
  const int fail_every = in.ConsumeIntegralInRange<int>(0, 7);  // 0: no call fails
  const int step_ms = in.ConsumeIntegralInRange<int>(0, 2000);

  std::vector<std::string> lines;
  std::string rest = in.ConsumeRemainingBytesAsString();
  const bool valid_input = base::IsValidUTF8(rest);
  size_t pos = 0;
  while (pos <= rest.size() && lines.size() < 200) {
    size_t nl = rest.find('\n', pos);
    if (nl == std::string::npos) nl = rest.size();
    lines.push_back(rest.substr(pos, nl - pos));
    pos = nl + 1;
  }
  for (const std::string& l : lines) {
    // Decoding alone never throws, whatever the line.
    (void)parleyd::hostclient::DecodeEvent(fakes::EventFromLine(l));
  }
  if (!close_queue) lines.push_back(fakes::AgentEnd());

  std::shared_ptr<fakes::RecordingTransport> tr = reactor ? std::make_shared<fakes::ReactingTransport>(caps)
                                                          : std::make_shared<fakes::RecordingTransport>(caps);
  if (fail_every > 0) {
    auto n = std::make_shared<int>(0);
    tr->SetFailer([n, fail_every](const fakes::Call&) {
      return ++*n % fail_every == 0 ? base::Error::New("injected failure") : base::Error();
    });
  }
  auto clock = std::make_shared<fakes::FakeClock>();
  parleyd::bridge::Bridge b(tr, "chat", clock);
  b.SetInboundRef("in1");
  if (button) b.SetStopButton({"停止", "/stop 1a"});
  b.SetHostResponder([](const base::Ctx&, parleyd::hostclient::Command) { return base::Error(); });
  b.SetPathChangeHandler([](const std::string&) {});

  auto q = std::make_shared<parleyd::hostclient::EventQueue>(lines.size() + 1);
  for (const std::string& l : lines) Check(q->TryPut(fakes::EventFromLine(l)), "queue full");
  if (close_queue) q->Close();
  const size_t total = lines.size();
  base::Subscription sub = q->Subscribe([&] {
    size_t taken = total - q->size();
    clock->SetSinceStart(std::chrono::milliseconds(static_cast<int64_t>(taken) * step_ms));
  });
  (void)b.Run(base::Background(), q);

  std::set<std::string> sent;
  for (const fakes::Call& c : tr->Calls()) {
    if (c.Op == "send" || c.Op == "edit") {
      Check(!c.Text.empty(), c.Op + " of an empty text");
      if (valid_input) Check(base::IsValidUTF8(c.Text), c.Op + " of invalid UTF-8");
      if (limited) {
        Check(c.Text.size() <= static_cast<size_t>(caps.MaxMessageLength),
              c.Op + " over the limit: " + std::to_string(c.Text.size()));
      }
    }
    if (c.Op == "send" && !c.Failed) sent.insert(c.MessageID);
    if (c.Op == "edit" || c.Op == "end") Check(sent.count(c.MessageID) == 1, c.Op + " of a message never sent");
  }
  return 0;
}
