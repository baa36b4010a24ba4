// Frames of the open platform's long connection and the joining of events
// that arrive in several parts.
//
// Every WebSocket message of the long connection is one binary protobuf
// message `Frame` (frame.proto): SeqID, LogID, service, method (0 control,
// 1 data), headers as key/value pairs, payload encoding and type, payload and
// LogIDNew. Control frames carry "ping" (client) and "pong" (server, whose
// payload may hold new client settings); data frames carry "event" (and
// "card") payloads, which the platform may split into "sum" parts numbered by
// "seq" (from 0) under one "message_id". A data frame is answered with a frame
// with the same identity and headers plus "biz_rt" (handling time in ms) and
// the payload {"code":200} (or another HTTP-style code).
//
// EncodeFrame and DecodeFrame are the only code that sees the generated
// protobuf classes.
//
// Thread safety: Frame and the functions are plain values and pure; a
// PartJoiner is not synchronised (one owner).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace parleyd::larkapi {

inline constexpr int32_t kFrameControl = 0;
inline constexpr int32_t kFrameData = 1;

// Header keys and the values of "type".
inline constexpr const char* kHeaderType = "type";
inline constexpr const char* kHeaderMessageID = "message_id";
inline constexpr const char* kHeaderSum = "sum";
inline constexpr const char* kHeaderSeq = "seq";
inline constexpr const char* kHeaderTraceID = "trace_id";
inline constexpr const char* kHeaderBizRT = "biz_rt";
inline constexpr const char* kTypePing = "ping";
inline constexpr const char* kTypePong = "pong";
inline constexpr const char* kTypeEvent = "event";
inline constexpr const char* kTypeCard = "card";

struct Frame {
  uint64_t seq_id = 0;
  uint64_t log_id = 0;
  int32_t service = 0;
  int32_t method = kFrameControl;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;

  // Value of the first header named key (exact match), or "".
  std::string Header(std::string_view key) const;
  bool HasHeader(std::string_view key) const;
  void SetHeader(std::string key, std::string value);  // replaces or appends
};

// Protobuf wire encoding.
std::string EncodeFrame(const Frame& frame);
// Decodes one frame; errors start with "feishu frame:".
base::Result<Frame> DecodeFrame(std::string_view data);

// A client ping for the connection's service ID.
Frame PingFrame(int32_t service);
// The answer to a data frame: its identity and headers plus "biz_rt", and the
// payload {"code":<code>}.
Frame ResponseFrame(const Frame& request, int code, std::chrono::milliseconds biz_rt);

// Joins the parts of split data frames. Add takes one part; once all parts of
// a message ID are present it returns their payloads concatenated in "seq"
// order and forgets the message. A part repeated while its message is
// incomplete replaces the earlier copy. Malformed part numbers (sum < 1 or
// above max_parts, seq outside 0..sum-1) are refused with an error and change
// nothing. Incomplete messages are bounded: those older than ttl are dropped,
// and beyond max_messages or max_bytes (all pending parts together) the oldest
// incomplete message is dropped.
class PartJoiner {
 public:
  struct Options {
    size_t max_messages = 64;
    size_t max_bytes = 32u << 20;
    int max_parts = 1024;
    std::chrono::milliseconds ttl{std::chrono::seconds(30)};
  };
  PartJoiner() : PartJoiner(Options{}) {}
  explicit PartJoiner(Options opts) : opts_(opts) {}

  base::Result<std::optional<std::string>> Add(const std::string& message_id, int sum, int seq,
                                               std::string payload, base::Clock::time_point now);
  // Add with sum and seq read from the frame's headers (a frame without "sum"
  // counts as a single part; a non-numeric value is an error).
  base::Result<std::optional<std::string>> AddFrame(const Frame& frame, base::Clock::time_point now);

  size_t pending_messages() const { return pending_.size(); }
  size_t pending_bytes() const { return bytes_; }

 private:
  struct Pending {
    int sum = 0;
    std::vector<std::optional<std::string>> parts;
    int have = 0;
    size_t bytes = 0;
    base::Clock::time_point first;
  };
  void Drop(const std::string& message_id);

  Options opts_;
  std::map<std::string, Pending> pending_;
  std::deque<std::string> order_;  // message IDs, oldest first
  size_t bytes_ = 0;
};

}  // namespace parleyd::larkapi
