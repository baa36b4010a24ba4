// Fuzz target: the state file (state.json) of the standalone gateway. Its
// content decodes to a router state or to an error; a decoded state written
// again with the encoder decodes to the same entries, and encoding that gives
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "parleyd/state/state.h"

namespace {

using namespace parleyd::state;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "state_file_fuzz: %s\n", what.c_str());
    abort();
  }
}

bool Same(const std::map<std::string, SessionEntry>& a, const std::map<std::string, SessionEntry>& b) {
  if (a.size() != b.size()) return false;
  for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
    if (i->first != j->first || i->second.UserID != j->second.UserID || i->second.ChatID != j->second.ChatID ||
        i->second.SessionPath != j->second.SessionPath || i->second.UpdatedAt != j->second.UpdatedAt) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<RouterState> st =
      DecodeStateFile("/state/state.json", std::string_view(reinterpret_cast<const char*>(data), size));
  if (!st.ok()) {
    Check(!st.error().message().empty(), "empty error text");
    return 0;
  }
  std::string enc = EncodeStateFile(st->Sessions);
  base::Result<RouterState> again = DecodeStateFile("/state/state.json", enc);
  Check(again.ok(), "encoded state does not decode: " + enc.substr(0, 300));
  Check(again->Version == kCurrentVersion, "encoded state has another version");
  Check(Same(again->Sessions, st->Sessions), "round trip changed the entries: " + enc.substr(0, 300));
  Check(EncodeStateFile(again->Sessions) == enc, "second encoding differs");
  return 0;
}
