// AgentTest: a GoogleTest fixture that runs the fake coding agent
// (build/bin/fake-agent) through local::Client with a JSON script, in a scratch
// directory, and reads back what the agent recorded (its arguments,
// environment and every input line).
//
// Thread safety: one fixture per test, used from the test's thread; the event
// helpers may be called while the session's own threads run.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "parleyd/hostclient/local/local.h"

namespace parleyd::hostclient::local::testing_support {

using namespace std::chrono_literals;

inline std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the fake agent with a script; the record file tells what it saw.
class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hostclient-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    recordPath = dir + "/record.jsonl";
  }
  void TearDown() override {
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  // A client whose agent follows `script` (the "record" member is added).
  Options options(base::Json script) {
    script["record"] = recordPath;
    std::string path = dir + "/script" + std::to_string(scripts++) + ".json";
    std::ofstream(path) << script.dump();
    Options o;
    o.Bin = PARLEY_BIN_DIR "/fake-agent";
    o.BinPrefixArgs = {"--fake-script", path};
    o.HandshakeTimeout = 10s;
    o.CloseTimeout = 5s;
    return o;
  }

  HostSessionPtr open(const Options& o, const std::string& session_path = "") {
    auto r = Client(o).OpenSession(base::Background(), dir, session_path);
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? *r : nullptr;
  }

  std::vector<base::Json> record() {
    std::vector<base::Json> out;
    std::stringstream ss(readAll(recordPath));
    for (std::string line; std::getline(ss, line);) {
      base::Json j = base::Json::parse(line, nullptr, false);  // the last line may be partial
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  std::vector<std::string> received() {
    std::vector<std::string> out;
    for (const auto& r : record()) {
      if (r["kind"] == "recv") out.push_back(r["line"].get<std::string>());
    }
    return out;
  }

  static Command prompt(const std::string& text) {
    Command c;
    c.Type = "prompt";
    c.Data = {{"message", text}};
    return c;
  }

  static std::vector<AgentEvent> takeUntil(EventQueue& q, const std::string& last) {
    std::vector<AgentEvent> out;
    auto [ctx, cancel] = base::WithTimeout(base::Background(), 20s);
    for (;;) {
      auto ev = q.Take(ctx);
      if (!ev.ok()) break;
      out.push_back(*ev);
      if (ev->Type == last) break;
    }
    cancel();
    return out;
  }
  static std::vector<std::string> types(const std::vector<AgentEvent>& evs) {
    std::vector<std::string> out;
    for (const auto& e : evs) out.push_back(e.Type);
    return out;
  }

  std::string dir;
  std::string recordPath;
  int scripts = 0;
};

}  // namespace parleyd::hostclient::local::testing_support
