#include "parleyd/command/command.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "parleyd/hostclient/messages.h"

namespace parleyd::command {
namespace {

std::string stripTrailingNewlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Asks the agent of this conversation's stored session to condense its memory;
// returns the number of entries written, 0 on any failure.
int flushMemory(const base::Ctx& ctx, const Env& env) {
  if (!env.State || !env.HostPool) return 0;
  auto entry = env.State->GetSession(ctx, env.UserID, env.ChatID);
  if (!entry.ok() || !entry->has_value() || (*entry)->SessionPath.empty()) return 0;
  auto [fctx, cancel] = base::WithTimeout(ctx, kFlushMemoryTimeout);
  auto acquired = env.HostPool->Acquire(fctx, env.ConversationCwd, (*entry)->SessionPath);
  if (!acquired.ok()) {
    cancel();
    return 0;
  }
  int count = 0;
  auto resp = acquired->Session->Send(fctx, hostclient::FlushMemoryCommand());
  if (resp.ok() && resp->Success && resp->Data.is_object()) {
    auto it = resp->Data.find("written");
    if (it != resp->Data.end() && it->is_number()) {
      double v = it->get<double>();
      if (std::isfinite(v)) count = static_cast<int>(std::trunc(v));
    }
  }
  acquired->Release();
  cancel();
  return count;
}

class NewHandler : public Handler {
 public:
  std::string Help() const override { return "`/new` — 在当前对话中开启新会话（清空上下文）"; }
  std::string Name() const override { return "new"; }
  base::Result<command::Result> Run(const base::Ctx& ctx, const Env& env, const std::vector<std::string>&) override {
    command::Result r;
    if (env.ConversationCwd.empty()) {
      r.Reply.Text = "**未配置对话目录**，请稍后再试。";
      return r;
    }
    int flushed = flushMemory(ctx, env);
    if (env.State) {
      state::SessionEntry e{.UserID = env.UserID, .ChatID = env.ChatID};
      if (auto err = env.State->SetSession(ctx, e)) return base::Error::Wrap("clear session", err);
    }
    if (flushed > 0) {
      r.Reply.Text = "已开启新会话（已凝结 " + std::to_string(flushed) + " 条记忆到长期记忆），下一条消息将从空上下文开始。";
    } else {
      r.Reply.Text = "已开启新会话，下一条消息将从空上下文开始。";
    }
    r.Mutated = true;
    return r;
  }
};

class WhoamiHandler : public Handler {
 public:
  std::string Help() const override { return "`/whoami` — 查看当前用户、会话与连接池状态"; }
  std::string Name() const override { return "whoami"; }
  base::Result<command::Result> Run(const base::Ctx& ctx, const Env& env, const std::vector<std::string>&) override {
    std::string text = "**当前状态**\n\n";
    text += "- **用户**：`" + env.UserID + "`\n";
    text += "- **会话目录**：`" + env.ConversationCwd + "`\n";
    if (env.State) {
      auto entry = env.State->GetSession(ctx, env.UserID, env.ChatID);
      if (entry.ok() && entry->has_value() && !(*entry)->SessionPath.empty()) {
        text += "- **会话**：`" + (*entry)->SessionPath + "`\n";
      } else {
        text += "- **会话**：*(尚未开启，发送任意消息即可启动)*\n";
      }
    }
    if (env.HostPool) {
      auto st = env.HostPool->Stats();
      text += "- **连接池**：" + std::to_string(st.Size) + "/" + std::to_string(st.MaxSize) + " 会话，" +
              std::to_string(st.InFlight) + " 进行中\n";
    }
    command::Result r;
    r.Reply.Text = stripTrailingNewlines(std::move(text));
    return r;
  }
};

class HelpHandler : public Handler {
 public:
  explicit HelpHandler(const Router* router) : router_(router) {}
  std::string Help() const override { return "`/help` — 显示本帮助"; }
  std::string Name() const override { return "help"; }
  base::Result<command::Result> Run(const base::Ctx&, const Env&, const std::vector<std::string>&) override {
    std::vector<const Handler*> order;
    for (const auto& [word, h] : router_->handlers()) order.push_back(h.get());
    std::stable_sort(order.begin(), order.end(),
                     [](const Handler* a, const Handler* b) { return a->HelpRank() < b->HelpRank(); });
    std::string text = "**可用命令**\n\n";
    for (const Handler* h : order) {
      if (!h->Help().empty()) text += "- " + h->Help() + "\n";
    }
    command::Result r;
    r.Reply.Text = stripTrailingNewlines(std::move(text));
    return r;
  }

 private:
  const Router* router_;
};

// Reached only when no turn of the conversation was running (the router stops
// a running one before the message would be dispatched).
class StopHandler : public Handler {
 public:
  std::string Help() const override { return "`/stop` — 停止当前正在进行的任务"; }
  std::string Name() const override { return kStopWord; }
  int HelpRank() const override { return 1; }
  base::Result<command::Result> Run(const base::Ctx&, const Env&, const std::vector<std::string>&) override {
    command::Result r;
    r.Reply.Text = kStopNothingRunning;
    return r;
  }
};

// A press on a permission button whose request is no longer pending (the
// running turn takes the others before they would be dispatched).
class PermitHandler : public Handler {
 public:
  std::string Help() const override { return ""; }
  std::string Name() const override { return kPermitWord; }
  base::Result<command::Result> Run(const base::Ctx&, const Env&, const std::vector<std::string>&) override {
    command::Result r;
    r.Reply.Text = kPermitStale;
    return r;
  }
};

std::optional<std::vector<std::string>> wordArgs(std::string_view text, const char* word) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.front() != '/') return std::nullopt;
  auto words = splitArgs(t.substr(1));
  if (words.empty() || words.front() != word) return std::nullopt;
  return std::vector<std::string>(words.begin() + 1, words.end());
}

}  // namespace

std::optional<std::vector<std::string>> PermitArgs(std::string_view text) { return wordArgs(text, kPermitWord); }

std::string StoppedText(int dropped) {
  if (dropped <= 0) return kStopped;
  return "已停止，丢弃了 " + std::to_string(dropped) + " 条排队消息";
}

std::optional<std::vector<std::string>> StopArgs(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty() || t.front() != '/') return std::nullopt;
  auto words = splitArgs(t.substr(1));
  if (words.empty() || words.front() != kStopWord) return std::nullopt;
  return std::vector<std::string>(words.begin() + 1, words.end());
}

std::vector<std::string> splitArgs(std::string_view s) {
  std::vector<std::string> words;
  std::string cur;
  bool quoted = false;
  for (char c : s) {
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ' ' && !quoted) {
      if (!cur.empty()) words.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) words.push_back(std::move(cur));
  return words;
}

void Router::Register(std::unique_ptr<Handler> h) {
  std::string name = h->Name();
  handlers_[name] = std::move(h);
}

base::Result<command::Result> Router::Dispatch(const base::Ctx& ctx, const Env& env, std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  command::Result not_command;
  not_command.NotACommand = true;
  if (t.empty() || t.front() != '/') return not_command;
  auto words = splitArgs(t.substr(1));
  if (words.empty()) return not_command;
  auto it = handlers_.find(words.front());
  if (it == handlers_.end()) {
    command::Result r;
    r.Reply.Text = "未知命令 `/" + words.front() + "`，使用 `/help` 查看可用命令。";
    return r;
  }
  std::vector<std::string> args(words.begin() + 1, words.end());
  return it->second->Run(ctx, env, args);
}

std::shared_ptr<Router> NewRouter() {
  auto r = std::make_shared<Router>();
  r->Register(std::make_unique<NewHandler>());
  r->Register(std::make_unique<WhoamiHandler>());
  r->Register(std::make_unique<HelpHandler>(r.get()));
  r->Register(std::make_unique<StopHandler>());
  r->Register(std::make_unique<PermitHandler>());
  return r;
}

}  // namespace parleyd::command
