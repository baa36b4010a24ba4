#include "farhand/server/method.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>

#include "farhand/protocol/protocol.h"

namespace farhand::server {

using base::Json;
using base::OJson;

struct Call::State {
  uint64_t id = 0;
  Sink* sink = nullptr;
  std::function<void()> on_done;
  std::atomic<bool> claimed{false};
};

namespace {

constexpr base::JsonOptions kHtmlSafe{.html_safe = true};

std::string Head(uint64_t id) { return "{\"id\":" + std::to_string(id) + ",\"result\":"; }

}  // namespace

Call::Call(uint64_t id, Sink* sink, std::function<void()> on_done) : st_(std::make_shared<State>()) {
  st_->id = id;
  st_->sink = sink;
  st_->on_done = std::move(on_done);
}

uint64_t Call::id() const { return st_->id; }
bool Call::answered() const { return st_->claimed.load(); }
bool Call::Claim() const { return !st_->claimed.exchange(true); }

void Call::Done() const {
  if (st_->on_done) {
    std::function<void()> fn = std::move(st_->on_done);
    st_->on_done = nullptr;
    fn();
  }
}

void Call::Reply(MethodResult outcome) const {
  if (!Claim()) return;
  st_->sink->WriteLines(ResponseLine(st_->id, outcome));
  Done();
}

void Call::ReplyRaw(std::string_view result_json) const {
  if (!Claim()) return;
  std::string line = Head(st_->id);
  line.reserve(line.size() + result_json.size() + 2);
  line.append(result_json);
  line.append("}\n");
  st_->sink->WriteLines(std::move(line));
  Done();
}

std::unique_ptr<CallStream> Call::BeginStream(std::string_view head) const {
  std::unique_ptr<Sink::Lease> lease = st_->sink->Exclusive();
  std::unique_ptr<CallStream> s(new CallStream(*this, std::move(lease)));
  s->Write(Head(st_->id));
  s->Write(head);
  return s;
}

bool CallStream::Write(std::string_view bytes) { return lease_->Write(bytes); }

void CallStream::Finish(std::string_view tail) {
  if (finished_ || !call_.Claim()) return;
  finished_ = true;
  lease_->Write(tail);
  lease_->Write("}\n");
  lease_.reset();
  call_.Done();
}

CallStream::~CallStream() {
  if (!finished_ && lease_) lease_->Write("\n");
}

MethodSpec Simple(std::function<MethodResult(const Json&)> fn, Dispatch dispatch) {
  return MethodSpec{[fn = std::move(fn)](const Json& params, const Call& call) { call.Reply(fn(params)); },
                    dispatch};
}

MethodSpec Async(std::function<void(const Json&, const Call&)> fn, Dispatch dispatch) {
  return MethodSpec{std::move(fn), dispatch};
}

void RunGuarded(const MethodSpec& spec, const Json& params, const Call& call) {
  RunGuarded(call, [&] { spec.run(params, call); });
}

void RunGuarded(const Call& call, const std::function<void()>& fn) {
  // Whatever a method throws ends that request only, never the helper.
  try {
    fn();
    return;
  } catch (const std::bad_alloc&) {
    call.Reply(protocol::Errorf(protocol::kEIO, "out of memory"));
  } catch (const std::exception& e) {
    call.Reply(protocol::Errorf(protocol::kEIO, std::string("internal error: ") + e.what()));
  } catch (...) {
    call.Reply(protocol::Errorf(protocol::kEIO, "internal error"));
  }
}

std::string ResponseLine(uint64_t id, const MethodResult& outcome) {
  std::string line;
  if (outcome.ok()) {
    line = Head(id);
    line += base::EncodeJSON(*outcome, kHtmlSafe);
    line += "}\n";
    return line;
  }
  protocol::Error e = protocol::ToProtocolError(outcome.error());
  line = "{\"id\":" + std::to_string(id) + ",\"error\":{\"code\":";
  base::AppendJSONString(line, e.Code, kHtmlSafe);
  line += ",\"message\":";
  base::AppendJSONString(line, e.Message, kHtmlSafe);
  line += "}}\n";
  return line;
}

std::string NotificationLine(const std::string& method, const OJson& params) {
  std::string line = "{\"method\":";
  base::AppendJSONString(line, method, kHtmlSafe);
  line += ",\"params\":";
  line += base::EncodeJSON(params, kHtmlSafe);
  line += "}\n";
  return line;
}

namespace {

// Collects one answer in memory.
class CollectingSink : public Sink {
 public:
  void WriteLines(std::string lines) override {
    std::lock_guard<std::mutex> lock(mu_);
    out_ += lines;
  }
  std::unique_ptr<Lease> Exclusive() override {
    class L : public Lease {
     public:
      explicit L(CollectingSink* s) : s_(s) {}
      bool Write(std::string_view b) override {
        std::lock_guard<std::mutex> lock(s_->mu_);
        s_->out_.append(b);
        return true;
      }
      CollectingSink* s_;
    };
    return std::make_unique<L>(this);
  }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return out_;
  }

 private:
  std::mutex mu_;
  std::string out_;
};

}  // namespace

MethodResult CallForTest(const MethodTable& table, const std::string& method, const Json& params) {
  auto it = table.find(method);
  if (it == table.end()) return protocol::Errorf(protocol::kENOSYS, "unknown method: " + method);
  CollectingSink sink;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Call call(1, &sink, [&] {
    std::lock_guard<std::mutex> lock(mu);
    done = true;
    cv.notify_all();
  });
  RunGuarded(it->second, params, call);
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  // The last complete line is the answer (a cut-off stream comes before it).
  std::string out = sink.Take();
  while (!out.empty() && out.back() == '\n') out.pop_back();
  size_t nl = out.rfind('\n');
  std::string line = nl == std::string::npos ? out : out.substr(nl + 1);
  base::Result<OJson> j = base::ParseOrderedJSON(line);
  if (!j.ok()) return protocol::Errorf(protocol::kEIO, "undecodable answer: " + line);
  if (j->contains("error")) {
    return protocol::Errorf((*j)["error"].value("code", ""), (*j)["error"].value("message", ""));
  }
  return (*j)["result"];
}

}  // namespace farhand::server
