// The long connection of FakeFeishu: queued events sent as protobuf data
// frames (split into parts on request), acknowledgements, redelivery, pings
// answered with pongs, and scripted drops.
#include <algorithm>

#include "base/json.h"
#include "parleyd/larkapi/frame.h"
#include "testing/fake_feishu/fake_feishu.h"
#include "testing/fake_feishu/state.h"

namespace fake_feishu {

namespace larkapi = parleyd::larkapi;

void FakeFeishu::SetClientConfig(Json config) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->client_config = std::move(config);
}

void FakeFeishu::SetPongConfig(Json config) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->pong_config = std::move(config);
}

void FakeFeishu::SetRedeliverAfter(std::chrono::milliseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  st_->redeliver_after = d;
}

Json FakeFeishu::MakePayload(const std::string& event_type, Json event, const std::string& event_id) const {
  return Json{{"schema", "2.0"},
              {"header",
               {{"event_id", event_id},
                {"event_type", event_type},
                {"create_time", "1700000000000"},
                {"token", ""},
                {"app_id", app_id_},
                {"tenant_key", "tenant_fake"}}},
              {"event", std::move(event)}};
}

Json FakeFeishu::MessageEvent(const std::string& chat_id, const std::string& chat_type, const std::string& open_id,
                              const std::string& message_id, const std::string& message_type, const Json& content,
                              const Json& mentions) {
  Json message = {{"message_id", message_id}, {"chat_id", chat_id},       {"chat_type", chat_type},
                  {"message_type", message_type}, {"content", content.dump()}, {"create_time", "1700000000000"}};
  if (!mentions.empty()) message["mentions"] = mentions;
  Json sender = {{"sender_type", "user"}, {"tenant_key", "tenant_fake"}};
  if (!open_id.empty()) {
    sender["sender_id"] = {{"open_id", open_id}, {"user_id", "u_" + open_id}, {"union_id", "on_" + open_id}};
  }
  return Json{{"sender", sender}, {"message", message}};
}

std::string FakeFeishu::PushPayload(Json payload, EventOptions opts) {
  QueuedEvent q;
  if (payload.contains("header") && payload["header"].is_object() && payload["header"].contains("event_id")) {
    q.event_id = payload["header"]["event_id"].get<std::string>();
  }
  q.payload = payload.dump();
  q.opts = opts;
  q.lost_acks_left = opts.lose_acks;
  std::lock_guard<std::mutex> lock(mu_);
  st_->queue.push_back(std::move(q));
  cv_.notify_all();
  return st_->queue.back().event_id;
}

std::string FakeFeishu::PushEvent(const std::string& event_type, Json event, EventOptions opts) {
  std::string id;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = "ev_fake" + std::to_string(st_->next_event++);
  }
  PushPayload(MakePayload(event_type, std::move(event), id), opts);
  return id;
}

void FakeFeishu::PushDrop() {
  std::lock_guard<std::mutex> lock(mu_);
  QueuedEvent q;
  q.drop = true;
  st_->queue.push_back(std::move(q));
  cv_.notify_all();
}

size_t FakeFeishu::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->connections;
}

bool FakeFeishu::WaitConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return st_->connections >= n; });
}

size_t FakeFeishu::open_connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->open;
}

bool FakeFeishu::WaitOpenConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return st_->open == n; });
}

std::vector<Ack> FakeFeishu::Acks() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->acks;
}

bool FakeFeishu::WaitAcked(const std::string& event_id, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    return std::any_of(st_->acks.begin(), st_->acks.end(),
                       [&](const Ack& a) { return a.event_id == event_id && a.code == 200; });
  });
}

int FakeFeishu::deliveries(const std::string& event_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = st_->deliveries.find(event_id);
  return it == st_->deliveries.end() ? 0 : it->second;
}

int FakeFeishu::pings() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->pings;
}

bool FakeFeishu::WaitPings(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return st_->pings >= n; });
}

std::vector<std::string> FakeFeishu::upgrade_targets() const {
  std::lock_guard<std::mutex> lock(mu_);
  return st_->targets;
}

void FakeFeishu::Behave(fake_ws::Peer& peer) {
  int32_t service = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    st_->connections++;
    st_->open++;
    st_->targets.push_back(peer.request().target);
    auto at = peer.request().target.find("service_id=");
    if (at != std::string::npos) service = std::atoi(peer.request().target.c_str() + at + 11);
    cv_.notify_all();
  }
  std::optional<QueuedEvent> current;  // sent, not yet acknowledged
  std::map<std::string, std::string> frame_event;  // frame message_id -> event ID
  auto sent_at = std::chrono::steady_clock::now();

  auto send_event = [&](QueuedEvent& ev) -> bool {
    std::string frame_id;
    {
      std::lock_guard<std::mutex> lock(mu_);
      frame_id = "msg_fake" + std::to_string(st_->next_frame++);
    }
    frame_event[frame_id] = ev.event_id;
    int parts = std::max(1, ev.opts.parts);
    size_t chunk = (ev.payload.size() + static_cast<size_t>(parts) - 1) / static_cast<size_t>(parts);
    std::vector<int> order(static_cast<size_t>(parts));
    for (int i = 0; i < parts; i++) order[static_cast<size_t>(i)] = ev.opts.reverse_parts ? parts - 1 - i : i;
    for (int seq : order) {
      larkapi::Frame f;
      f.method = larkapi::kFrameData;
      f.service = service;
      f.seq_id = static_cast<uint64_t>(seq);
      f.log_id = 7;
      f.headers = {{"type", "event"},
                   {"message_id", frame_id},
                   {"sum", std::to_string(parts)},
                   {"seq", std::to_string(seq)},
                   {"trace_id", "trace_" + frame_id}};
      size_t from = std::min(ev.payload.size(), chunk * static_cast<size_t>(seq));
      f.payload = ev.payload.substr(from, chunk);
      if (peer.Send(fake_ws::Message{true, larkapi::EncodeFrame(f)})) return false;
      std::lock_guard<std::mutex> lock(mu_);
      st_->deliveries[ev.event_id]++;
    }
    sent_at = std::chrono::steady_clock::now();
    return true;
  };

  bool alive = true;
  while (alive) {
    std::chrono::milliseconds redeliver{0};
    bool drop = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (st_->stopping) break;
      redeliver = st_->redeliver_after;
      if (!current && !st_->queue.empty()) {
        QueuedEvent next = std::move(st_->queue.front());
        st_->queue.pop_front();
        if (next.drop) {
          drop = true;
        } else {
          current = std::move(next);
        }
        if (current) {
          // Mark as fresh so it is sent below.
          sent_at = std::chrono::steady_clock::time_point{};
        }
      }
    }
    if (drop) {
      peer.Drop();
      break;
    }
    if (current && sent_at == std::chrono::steady_clock::time_point{}) {
      if (!send_event(*current)) break;
      if (current->opts.drop_after) {
        current->opts.drop_after = false;  // once
        peer.Drop();
        break;
      }
    } else if (current && redeliver.count() > 0 && std::chrono::steady_clock::now() - sent_at >= redeliver) {
      if (!send_event(*current)) break;
    }
    // An acknowledgement may already sit in the stream's buffer, where
    // Readable cannot see it: while one is awaited (and no redelivery timer
    // runs) the next frame is read without asking.
    bool await_ack = current && redeliver.count() == 0;
    if (!await_ack && !peer.Readable(std::chrono::milliseconds(20))) continue;
    auto m = peer.Read();
    if (!m.ok()) break;
    auto frame = larkapi::DecodeFrame(m->data);
    if (!frame.ok()) continue;
    if (frame->method == larkapi::kFrameControl) {
      if (frame->Header("type") != "ping") continue;
      larkapi::Frame pong;
      pong.method = larkapi::kFrameControl;
      pong.service = frame->service;
      pong.headers = {{"type", "pong"}};
      {
        std::lock_guard<std::mutex> lock(mu_);
        st_->pings++;
        if (!st_->pong_config.is_null()) pong.payload = st_->pong_config.dump();
        cv_.notify_all();
      }
      if (peer.Send(fake_ws::Message{true, larkapi::EncodeFrame(pong)})) alive = false;
      continue;
    }
    // An acknowledgement.
    Ack ack;
    ack.message_id = frame->Header("message_id");
    ack.biz_rt = frame->Header("biz_rt");
    auto it = frame_event.find(ack.message_id);
    ack.event_id = it == frame_event.end() ? "" : it->second;
    auto body = base::ParseJSON(frame->payload);
    if (body.ok() && body->is_object() && body->contains("code") && (*body)["code"].is_number_integer()) {
      ack.code = (*body)["code"].get<int>();
    }
    std::lock_guard<std::mutex> lock(mu_);
    st_->acks.push_back(ack);
    cv_.notify_all();
    if (current && ack.event_id == current->event_id) {
      if (current->lost_acks_left > 0) {
        current->lost_acks_left--;  // as if it never arrived
      } else if (ack.code == 200) {
        current.reset();
      }
    }
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Not acknowledged: sent again on the next connection.
  if (current) st_->queue.push_front(std::move(*current));
  st_->open--;
  cv_.notify_all();
}

}  // namespace fake_feishu
