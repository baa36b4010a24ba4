// Fuzz target: iLink API replies as the client reads them. The input is an
// HTTP body, read through the shared JSON parser and decoded as each call
// reads it: getupdates (messages with nested, quoting and media items),
// get_qrcode_status, get_bot_qrcode, getconfig and getuploadurl. Decoding
// fails with a named error or succeeds; nothing crashes. A decoded update
// reply encodes to JSON that decodes again to the same encoding, and every
// AES key text found in a media item either parses to 16 bytes or fails with
// an "ilink: " error.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "parleyd/ilink/media.h"
#include "parleyd/ilink/types.h"

namespace {

using namespace parleyd::ilink;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "ilink_updates_fuzz: %s\n", what.c_str());
    abort();
  }
}

void CheckKey(const std::string& text) {
  if (text.empty()) return;
  base::Result<std::string> k = ParseAESKey(text);
  if (k.ok()) {
    Check(k->size() == 16, "a parsed key is not 16 bytes");
  } else {
    Check(k.error().message().rfind("ilink: ", 0) == 0, "key error without prefix");
  }
}

void CheckMedia(const std::optional<CDNMedia>& m) {
  if (m) CheckKey(m->aes_key);
}

void CheckItem(const MessageItem& it, int depth) {
  Check(depth <= base::kMaxJSONDepth, "item nesting beyond the parser's depth");
  if (it.image_item) {
    CheckMedia(it.image_item->media);
    CheckKey(it.image_item->aeskey);
  }
  if (it.file_item) CheckMedia(it.file_item->media);
  if (it.voice_item) CheckMedia(it.voice_item->media);
  if (it.video_item) CheckMedia(it.video_item->media);
  if (it.ref_msg && it.ref_msg->message_item) CheckItem(*it.ref_msg->message_item, depth + 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::Result<base::Json> parsed = base::ParseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!parsed.ok()) return 0;
  const base::Json& v = *parsed;

  GetUpdatesResp updates;
  if (base::Error e = DecodeGetUpdatesResp(v, &updates)) {
    Check(!e.message().empty(), "empty getupdates error");
  } else {
    for (const WeixinMessage& m : updates.msgs) {
      for (const MessageItem& it : m.item_list) CheckItem(it, 0);
    }
    std::string once = base::EncodeJSON(EncodeGetUpdatesResp(updates));
    base::Result<base::Json> again = base::ParseJSON(once);
    Check(again.ok(), "encoded reply does not parse");
    GetUpdatesResp round;
    Check(!DecodeGetUpdatesResp(*again, &round), "encoded reply does not decode");
    Check(base::EncodeJSON(EncodeGetUpdatesResp(round)) == once, "encoding is not stable");
  }
  QRStatusResp status;
  (void)DecodeQRStatusResp(v, &status);
  QRCodeResp qr;
  (void)DecodeQRCodeResp(v, &qr);
  GetConfigResp cfg;
  (void)DecodeGetConfigResp(v, &cfg);
  GetUploadUrlResp up;
  (void)DecodeGetUploadUrlResp(v, &up);
  Credentials creds;
  if (!DecodeCredentials(v, &creds)) {
    Credentials back;
    base::Result<base::Json> enc = base::ParseJSON(base::EncodeJSON(EncodeCredentials(creds)));
    Check(enc.ok() && !DecodeCredentials(*enc, &back) && back == creds, "credentials do not round-trip");
  }
  return 0;
}
