// Fuzz target: Discord gateway messages as the session reads them. The
// envelope decodes or fails with a named error; its "d" goes through every
// event decoder the transport uses (Hello, READY, MESSAGE_CREATE,
// INTERACTION_CREATE), and a message's content through the mention
// stripping, which never makes it longer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parleyd/transport/discord/convert.h"
#include "parleyd/transport/discord/payload.h"

namespace {

using namespace parleyd::discord;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "discord_payload_fuzz: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = DecodePayload(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) {
    Check(!p.error().message().empty(), "empty decode error");
    return 0;
  }
  auto hello = DecodeHello(p->d);
  if (hello.ok()) Check(*hello > 0, "a heartbeat interval that is not positive");
  Ready ready;
  (void)DecodeReady(p->d, &ready);
  Interaction in;
  (void)DecodeInteraction(p->d, &in);
  Message m;
  if (!DecodeMessage(p->d, &m)) {
    std::string bot = m.mentions.empty() ? "1" : m.mentions[0].id;
    Check(StripUserMention(m.content, bot).size() <= m.content.size(), "stripped content grew");
  }
  return 0;
}
