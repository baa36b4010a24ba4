// The one translation unit that sees the generated protobuf classes.
#include "parleyd/larkapi/frame.h"

#include <charconv>
#include <utility>

#include "parleyd/larkapi/frame.pb.h"

namespace parleyd::larkapi {

using base::Error;

std::string Frame::Header(std::string_view key) const {
  for (const auto& [k, v] : headers) {
    if (k == key) return v;
  }
  return "";
}

bool Frame::HasHeader(std::string_view key) const {
  for (const auto& h : headers) {
    if (h.first == key) return true;
  }
  return false;
}

void Frame::SetHeader(std::string key, std::string value) {
  for (auto& h : headers) {
    if (h.first == key) {
      h.second = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(key), std::move(value));
}

std::string EncodeFrame(const Frame& frame) {
  pb::Frame f;
  f.set_seqid(frame.seq_id);
  f.set_logid(frame.log_id);
  f.set_service(frame.service);
  f.set_method(frame.method);
  for (const auto& [k, v] : frame.headers) {
    pb::Header* h = f.add_headers();
    h->set_key(k);
    h->set_value(v);
  }
  if (!frame.payload_encoding.empty()) f.set_payload_encoding(frame.payload_encoding);
  if (!frame.payload_type.empty()) f.set_payload_type(frame.payload_type);
  if (!frame.payload.empty()) f.set_payload(frame.payload);
  if (!frame.log_id_new.empty()) f.set_logidnew(frame.log_id_new);
  return f.SerializeAsString();
}

base::Result<Frame> DecodeFrame(std::string_view data) {
  if (data.size() > static_cast<size_t>(INT32_MAX)) return Error::New("feishu frame: too large");
  pb::Frame f;
  if (!f.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return Error::New("feishu frame: invalid protobuf frame");
  }
  Frame out;
  out.seq_id = f.seqid();
  out.log_id = f.logid();
  out.service = f.service();
  out.method = f.method();
  out.headers.reserve(static_cast<size_t>(f.headers_size()));
  for (const pb::Header& h : f.headers()) out.headers.emplace_back(h.key(), h.value());
  out.payload_encoding = f.payload_encoding();
  out.payload_type = f.payload_type();
  out.payload = f.payload();
  out.log_id_new = f.logidnew();
  return out;
}

Frame PingFrame(int32_t service) {
  Frame f;
  f.method = kFrameControl;
  f.service = service;
  f.headers.emplace_back(kHeaderType, kTypePing);
  return f;
}

Frame ResponseFrame(const Frame& request, int code, std::chrono::milliseconds biz_rt) {
  Frame f = request;
  f.SetHeader(kHeaderBizRT, std::to_string(biz_rt.count()));
  f.payload = "{\"code\":" + std::to_string(code) + "}";
  return f;
}

// ---- PartJoiner ----------------------------------------------------------------

namespace {

bool ParseInt(const std::string& s, int* out) {
  if (s.empty()) return false;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end;
}

}  // namespace

void PartJoiner::Drop(const std::string& message_id) {
  auto it = pending_.find(message_id);
  if (it == pending_.end()) return;
  bytes_ -= it->second.bytes;
  pending_.erase(it);
  for (auto o = order_.begin(); o != order_.end(); ++o) {
    if (*o == message_id) {
      order_.erase(o);
      break;
    }
  }
}

base::Result<std::optional<std::string>> PartJoiner::Add(const std::string& message_id, int sum, int seq,
                                                         std::string payload, base::Clock::time_point now) {
  if (sum < 1 || sum > opts_.max_parts) {
    return Error::New("feishu frame: invalid part count " + std::to_string(sum));
  }
  if (seq < 0 || seq >= sum) {
    return Error::New("feishu frame: part " + std::to_string(seq) + " outside 0.." + std::to_string(sum - 1));
  }
  // Expire old incomplete messages first.
  while (!order_.empty()) {
    auto it = pending_.find(order_.front());
    if (it != pending_.end() && now - it->second.first < opts_.ttl) break;
    Drop(order_.front());
  }
  if (sum == 1) {
    Drop(message_id);
    return std::optional<std::string>(std::move(payload));
  }
  if (payload.size() > opts_.max_bytes) return Error::New("feishu frame: part too large");

  auto it = pending_.find(message_id);
  if (it != pending_.end() && it->second.sum != sum) {
    Drop(message_id);  // the sender started over with another split
    it = pending_.end();
  }
  if (it == pending_.end()) {
    Pending p;
    p.sum = sum;
    p.parts.resize(static_cast<size_t>(sum));
    p.first = now;
    it = pending_.emplace(message_id, std::move(p)).first;
    order_.push_back(message_id);
  }
  Pending& p = it->second;
  auto& slot = p.parts[static_cast<size_t>(seq)];
  if (slot) {
    p.bytes -= slot->size();
    bytes_ -= slot->size();
  } else {
    ++p.have;
  }
  p.bytes += payload.size();
  bytes_ += payload.size();
  slot = std::move(payload);

  if (p.have == p.sum) {
    std::string joined;
    joined.reserve(p.bytes);
    for (auto& part : p.parts) joined += *part;
    Drop(message_id);
    return std::optional<std::string>(std::move(joined));
  }
  // Bound what waits: drop the oldest other incomplete messages first.
  while ((pending_.size() > opts_.max_messages || bytes_ > opts_.max_bytes) && !order_.empty()) {
    std::string oldest = order_.front();
    if (oldest == message_id && order_.size() == 1) {
      Drop(oldest);
      return Error::New("feishu frame: message too large");
    }
    if (oldest == message_id) {
      order_.pop_front();
      order_.push_back(oldest);
      continue;
    }
    Drop(oldest);
  }
  return std::optional<std::string>();
}

base::Result<std::optional<std::string>> PartJoiner::AddFrame(const Frame& frame, base::Clock::time_point now) {
  int sum = 1;
  int seq = 0;
  std::string s = frame.Header(kHeaderSum);
  if (!s.empty() && !ParseInt(s, &sum)) return Error::New("feishu frame: invalid sum header");
  std::string q = frame.Header(kHeaderSeq);
  if (!q.empty() && !ParseInt(q, &seq)) return Error::New("feishu frame: invalid seq header");
  return Add(frame.Header(kHeaderMessageID), sum, seq, frame.payload, now);
}

}  // namespace parleyd::larkapi
