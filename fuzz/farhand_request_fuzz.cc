// Fuzz target: the helper's request line, its parameter binding and the file
// methods, run against a scratch directory. Each input line is one request;
// every "path", "from" and "to" string is moved below the scratch directory
// (its "." and ".." elements dropped) so that no request reaches outside it.
// Every request that is answered gets exactly one complete answer line (a
// streamed answer that was cut off is a bare line feed followed by an error
// answer), and every answer line is JSON carrying the request's id.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/json.h"
#include "farhand/fs/fs_methods.h"
#include "farhand/os/fsutil.h"
#include "farhand/server/method.h"
#include "farhand/server/server.h"

namespace {

using farhand::server::Call;
using farhand::server::MethodTable;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "farhand_request_fuzz: %s\n", what.c_str());
    abort();
  }
}

class BufferSink : public farhand::server::Sink {
 public:
  class BufferLease : public Lease {
   public:
    explicit BufferLease(std::string* out) : out_(out) {}
    bool Write(std::string_view bytes) override {
      out_->append(bytes);
      return true;
    }

   private:
    std::string* out_;
  };
  void WriteLines(std::string lines) override {
    std::lock_guard<std::mutex> lock(mu_);
    out_ += lines;
  }
  std::unique_ptr<Lease> Exclusive() override { return std::make_unique<BufferLease>(&out_); }
  std::string Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(out_);
  }

 private:
  std::mutex mu_;
  std::string out_;
};

// Runs posted work at once (single-threaded, deterministic).
class InlineExecutor : public farhand::server::Executor {
 public:
  void Post(std::function<void()> fn) override { fn(); }
  void After(std::chrono::milliseconds, std::function<void()> fn) override { fn(); }
};

struct Harness {
  std::string root;
  InlineExecutor executor;
  MethodTable table;
  Harness() {
    char tmpl[] = "/tmp/farhand-fuzz-XXXXXX";
    Check(mkdtemp(tmpl) != nullptr, "mkdtemp");
    root = tmpl;
    farhand::server::RegisterFsMethods(table, &executor);
  }
};

Harness& H() {
  static Harness* h = new Harness();
  return *h;
}

std::string Confine(const std::string& root, const std::string& path) {
  std::string out = root;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string elem = path.substr(pos, slash - pos);
    if (!elem.empty() && elem != "." && elem != "..") out += "/" + elem;
    pos = slash + 1;
  }
  return out;
}

void ConfineParams(const std::string& root, base::Json& params) {
  if (!params.is_object()) return;
  for (const char* key : {"path", "from", "to"}) {
    auto it = params.find(key);
    if (it != params.end() && it->is_string()) *it = Confine(root, it->get<std::string>());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = H();
  // A fresh, empty scratch directory for each input.
  (void)farhand::server::RemoveTree(h.root);
  Check(mkdir(h.root.c_str(), 0700) == 0, "mkdir scratch");

  std::string_view in(reinterpret_cast<const char*>(data), size);
  int lines = 0;
  while (!in.empty() && lines++ < 16) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

    std::optional<farhand::protocol::Request> req = farhand::server::ParseRequest(line);
    if (!req) continue;
    auto it = h.table.find(req->Method);
    if (it == h.table.end()) continue;
    ConfineParams(h.root, req->Params);

    BufferSink sink;
    bool done = false;
    Call call(req->ID, &sink, [&done] { done = true; });
    farhand::server::RunGuarded(it->second, req->Params, call);
    Check(call.answered() && done, "request left unanswered: " + std::string(line));

    std::string out = sink.Take();
    int answers = 0;
    size_t pos = 0;
    while (pos < out.size()) {
      size_t end = out.find('\n', pos);
      Check(end != std::string::npos, "answer without a final line feed");
      std::string_view ans(out.data() + pos, end - pos);
      pos = end + 1;
      if (ans.empty()) continue;  // a streamed answer cut off
      base::Result<base::Json> j = base::ParseJSON(ans);
      Check(j.ok() && j->is_object(), "answer is not a JSON object: " + std::string(ans.substr(0, 200)));
      Check((*j)["id"] == base::Json(req->ID), "answer carries another id");
      Check(j->contains("result") != j->contains("error"), "answer needs exactly one of result and error");
      ++answers;
    }
    Check(answers == 1, "request answered " + std::to_string(answers) + " times: " + std::string(line));
  }
  return 0;
}
