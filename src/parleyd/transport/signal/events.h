// Decoding of signal-cli's events: the Server-Sent Events framing of GET
// /api/v1/events (EventStreamDecoder) and the JSON of one event
// (DecodeEventFrame), turned into the envelope records the transport reads.
// An event comes in one of three forms: the HTTP daemon's SSE data
// {"envelope": ..., "account": ...}; a JSON-RPC notification {"method":
// "receive", "params": {"envelope": ...}}; and, in manual receive mode, the
// subscription's notification {"method": "receive", "params":
// {"subscription": N, "result": {"envelope": ..., "account": ...}}}.
//
// Both are pure: they touch no file, clock or network, so they can be fed any
// bytes (tests, fuzzing). Every JSON text goes through the shared parser with
// its depth limit.
//
// Thread safety: DecodeEventFrame is a pure function; an EventStreamDecoder
// belongs to one stream and is not synchronised.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "parleyd/httpx/httpx.h"

namespace parleyd::signalcli {

// Longest line of the event stream (4 MiB); a longer one ends the stream.
inline constexpr size_t kMaxEventLine = 4u << 20;

struct attachmentMeta {
  std::string contentType;
  std::string filename;
  std::string id;
};

struct dataMessage {
  std::string message;
  int64_t timestamp = 0;
  std::string groupId;  // groupInfo.groupId; empty for a direct message
  std::vector<attachmentMeta> attachments;
  int64_t quoteId = 0;  // quote.id; 0 without a quote
  std::string quoteAuthor;
};

// syncMessage.sentMessage: a message the account's owner sent from another
// of their devices (to "destination", or to a group).
struct sentMessage {
  std::string destinationNumber;  // destinationNumber, else destination
  std::string destinationUuid;
  dataMessage data;  // the message itself, in the dataMessage shape
};

struct envelope {
  std::string sourceNumber;
  std::string sourceUuid;
  int64_t timestamp = 0;
  std::optional<dataMessage> data;
  // A sync, receipt or typing part is present (non-null).
  bool hasSync = false;
  std::optional<sentMessage> sent;  // syncMessage.sentMessage
  bool hasReceipt = false;
  bool hasTyping = false;
  base::Json raw;  // the envelope object as received
  std::string account;  // the account the event is for, when named
};

// Decodes the data of one event in any of the three forms. nullopt for a
// notification of another method, or one without an envelope; an error for
// data that is not such JSON or has members of the wrong type.
base::Result<std::optional<envelope>> DecodeEventFrame(std::string_view data);

// Splits the event stream into event data: "data:" lines (one leading space
// removed) of one event are joined with "\n"; an empty line ends the event;
// other lines (event names, ids, comments) are ignored. Finish delivers data
// still collected when the body ends. An error of on_data or a line longer
// than kMaxEventLine is returned and ends the stream.
class EventStreamDecoder {
 public:
  using DataFn = std::function<base::Error(const std::string& data)>;
  explicit EventStreamDecoder(DataFn on_data, size_t max_line = kMaxEventLine)
      : lines_(max_line), on_data_(std::move(on_data)) {}
  base::Error Feed(std::string_view chunk);
  base::Error Finish();

 private:
  base::Error OnLine(std::string_view line);
  base::Error Flush();
  httpx::LineSplitter lines_;
  DataFn on_data_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace parleyd::signalcli
