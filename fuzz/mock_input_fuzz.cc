// Fuzz target: the mock channel's input lines. The transport reads the input
// from a pipe and hands every well-formed message to a handler, which answers
// each one by sending its text back. Every handed message has a chat, a user,
// a text and an id; every output line (answers and error reports) is one
// JSON object, and an answer carries the text it was given.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/fd.h"
#include "base/json.h"
#include "parleyd/transport/mock/mock.h"

namespace {

using parleyd::transport::InboundMessage;

void Check(bool ok, const std::string& what) {
  if (!ok) {
    fprintf(stderr, "mock_input_fuzz: %s\n", what.c_str());
    abort();
  }
}

class Echo : public parleyd::transport::MessageHandler {
 public:
  explicit Echo(parleyd::transport::Transport* tr) : tr_(tr) {}
  base::Error HandleInbound(const base::Ctx& ctx, InboundMessage msg) override {
    Check(!msg.ChatID.empty() && !msg.UserID.empty() && !msg.Text.empty() && !msg.MessageID.empty(),
          "message without chat, user, text or id");
    Check(msg.Platform == "mock", "platform");
    texts.push_back(msg.Text);
    parleyd::transport::OutboundMessage out;
    out.Text = msg.Text;
    base::Result<std::string> id = tr_->SendMessage(ctx, msg.ChatID, out);
    Check(id.ok() && !id->empty(), "send failed");
    return base::Error();
  }
  std::vector<std::string> texts;

 private:
  parleyd::transport::Transport* tr_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 60000) return 0;  // the whole input fits in the pipe
  base::UniqueFd r, w;
  Check(!base::MakePipe(&r, &w), "pipe");
  Check(!base::WriteAll(w.get(), std::string_view(reinterpret_cast<const char*>(data), size), base::Background()),
        "write");
  w.Reset();
  // The output goes to one unlinked temporary file, emptied for each input.
  static const int out_fd = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/mock_input_fuzz-XXXXXX";
    int fd = mkstemp(path.data());
    Check(fd >= 0, "mkstemp");
    unlink(path.c_str());
    return fd;
  }();
  Check(ftruncate(out_fd, 0) == 0 && lseek(out_fd, 0, SEEK_SET) == 0, "truncate");

  std::vector<std::string> texts;
  {
    parleyd::transport::mock::Transport tr(r.Release(), out_fd);
    Echo echo(&tr);
    (void)tr.Start(base::Background(), &echo);
    (void)tr.Stop();
    texts = std::move(echo.texts);
  }

  std::string out;
  Check(lseek(out_fd, 0, SEEK_SET) == 0, "lseek");
  char buf[65536];
  for (ssize_t n; (n = read(out_fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));

  size_t pos = 0, answers = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    Check(nl != std::string::npos, "output line without a line feed");
    base::Result<base::Json> j = base::ParseJSON(std::string_view(out).substr(pos, nl - pos));
    pos = nl + 1;
    Check(j.ok() && j->is_object(), "output line is not a JSON object");
    if (j->value("action", "") == "send") {
      Check(answers < texts.size(), "more answers than messages");
      const std::string want = texts[answers++];
      base::Result<base::Json> norm = base::ParseJSON(base::EncodeJSON(base::Json(want)));
      Check((*j)["text"] == *norm, "answer text changed");
    }
  }
  Check(answers == texts.size(), "an answer is missing");
  return 0;
}
