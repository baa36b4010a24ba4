// End-to-end tests of the farhand program through its JSON-lines protocol.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "farhand/server/codec.h"
#include "base/path.h"
#include "farhand/os/fsutil.h"
#include "testing/farhand_harness/harness.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define FARHAND_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define FARHAND_SANITIZED 1
#endif
#endif

namespace farhand {
namespace {

using base::Json;
using harness::Helper;
using harness::ReadAll;
using harness::RunProgram;
using harness::WriteAll;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using harness::ErrCode;
using harness::ErrMsg;

class FarhandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_ = Helper::Start();
    ASSERT_TRUE(h_);
    w_ = h_->work();
  }
  void TearDown() override {
    // A clean exit also means no sanitizer report in the helper.
    EXPECT_EQ(h_->Wait(), 0) << h_->Stderr();
  }
  Json Call(const std::string& method, const Json& params = nullptr) { return h_->Call(method, params); }
  std::string B64(const std::string& s) { return server::Base64Encode(s); }
  std::string Unb64(const Json& v) { return server::Base64Decode(v.get<std::string>()).value_or("<bad base64>"); }

  std::unique_ptr<Helper> h_;
  std::string w_;
};

// ---- command line -----------------------------------------------------------

TEST(FarhandCommandLineTest, VersionUsageAndStateDirectory) {
  for (const char* arg : {"version", "--version"}) {
    harness::RunResult r = RunProgram({harness::FarhandPath(), arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1.1.0\n");
  }
  harness::RunResult usage = RunProgram({harness::FarhandPath(), "bogus"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_EQ(usage.err, "usage: farhand [serve|version]\n");
  EXPECT_EQ(usage.out, "");

  // No state directory can be resolved without HOME.
  harness::RunResult nohome =
      RunProgram({harness::FarhandPath(), "serve"}, {{"HOME", ""}, {"ORLIX_HELPER_STATE_DIR", ""}});
  EXPECT_EQ(nohome.status, 1);
  EXPECT_THAT(nohome.err, StartsWith("farhand: "));

  // Serving with extra arguments, or without any, ends with 0 at end of input.
  for (std::vector<std::string> argv : std::vector<std::vector<std::string>>{
           {harness::FarhandPath()}, {harness::FarhandPath(), "serve", "extra"}}) {
    harness::RunResult r = RunProgram(argv, {{"HOME", "/nonexistent-home"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(FarhandCommandLineTest, LinkedStatically) {
#ifdef FARHAND_SANITIZED
  GTEST_SKIP() << "sanitizer builds link dynamically";
#else
  harness::RunResult r = RunProgram({"/usr/bin/file", "-L", harness::FarhandPath()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("statically linked"));
  EXPECT_THAT(r.out, Not(HasSubstr("interpreter")));
#endif
}

TEST(FarhandCommandLineTest, OverlongLineEndsServingWithError) {
  auto h = Helper::Start();
  ASSERT_TRUE(h);
  uint64_t id = h->Send("hello");
  ASSERT_TRUE(h->WaitResponse(id));
  std::string huge(96u * 1024 * 1024 + 1, 'x');
  h->SendLine(huge);
  EXPECT_EQ(h->Wait(), 1);
  EXPECT_THAT(h->Stderr(), StartsWith("farhand: "));
}

// ---- protocol ---------------------------------------------------------------

TEST_F(FarhandTest, HelloAndDispatch) {
  Json hello = Call("hello");
  ASSERT_TRUE(hello.contains("result")) << hello;
  EXPECT_EQ(hello["result"]["protocolVersion"], "1.1.0");
  EXPECT_EQ(hello["result"]["os"], "linux");
  EXPECT_EQ(hello["result"]["arch"], "amd64");
  EXPECT_EQ(hello["result"]["home"], h_->home());
  EXPECT_EQ(hello["result"]["pid"], h_->pid());
  Json with_keys = Call("hello", {{"anything", 1}});
  EXPECT_EQ(with_keys["result"], hello["result"]);
  EXPECT_EQ(ErrCode(Call("hello", Json::array({1}))), "EINVAL");

  Json unknown = Call("nope");
  EXPECT_EQ(ErrCode(unknown), "ENOSYS");
  EXPECT_EQ(ErrMsg(unknown), "unknown method: nope");
  EXPECT_FALSE(unknown.contains("result"));

  Json bad_params = Call("fs.stat", "a string");
  EXPECT_EQ(ErrCode(bad_params), "EINVAL");
  EXPECT_THAT(ErrMsg(bad_params), StartsWith("invalid params: "));
}

TEST_F(FarhandTest, UndecodableLinesAreDroppedAndMissingIdIsZero) {
  h_->SendLine(R"({"id":"7","method":"hello"})");
  h_->SendLine("not json");
  h_->SendLine(R"({"id":-1,"method":"hello"})");
  h_->SendLine(R"({"id":1.5,"method":"hello"})");
  h_->SendLine(R"({"id":2,"method":5})");
  h_->SendLine("");
  h_->SendLine(R"({"method":"nope"})");
  std::optional<Json> zero = h_->WaitResponse(0);
  ASSERT_TRUE(zero);
  EXPECT_EQ(ErrCode(*zero), "ENOSYS");
  uint64_t id = h_->Send("hello");
  ASSERT_TRUE(h_->WaitResponse(id));
  ASSERT_EQ(h_->Wait(), 0);
  std::vector<std::string> lines = h_->Lines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], R"({"id":0,"error":{"code":"ENOSYS","message":"unknown method: nope"}})");
}

TEST_F(FarhandTest, OutputIsHtmlSafeAndValidUtf8) {
  std::string path = w_ + "/a<b>&c";
  h_->SendLine(R"({"id":1000,"method":"fs.readFile","params":{"path":")" + path + R"("}})");
  ASSERT_TRUE(h_->WaitResponse(1000));
  std::string line = h_->Lines().at(0);
  EXPECT_THAT(line, HasSubstr(R"(a\u003cb\u003e\u0026c)"));
  EXPECT_THAT(line, Not(HasSubstr("<")));

  WriteAll(w_ + "/\xff\xfe", "x");
  Json dir = Call("fs.readDir", {{"path", w_}});
  ASSERT_EQ(dir["result"]["entries"].size(), 1u) << dir;
  EXPECT_EQ(dir["result"]["entries"][0]["name"], "\xef\xbf\xbd\xef\xbf\xbd");
}

// ---- fs.stat, fs.readDir ----------------------------------------------------

TEST_F(FarhandTest, StatDescribesEntries) {
  WriteAll(w_ + "/f", "hello");
  chmod((w_ + "/f").c_str(), 0640);
  ASSERT_EQ(symlink("f", (w_ + "/link").c_str()), 0);
  ASSERT_EQ(symlink("missing", (w_ + "/dangling").c_str()), 0);
  ASSERT_EQ(mkfifo((w_ + "/fifo").c_str(), 0600), 0);
  struct stat st;
  ASSERT_EQ(stat((w_ + "/f").c_str(), &st), 0);

  Json f = Call("fs.stat", {{"path", w_ + "/f"}})["result"]["entry"];
  EXPECT_EQ(f.dump(), Json({{"kind", "file"}, {"mode", 0640}, {"modifiedMs", int64_t(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000}, {"name", "f"}, {"size", 5}}).dump());
  // The record keeps its key order on the wire.
  EXPECT_THAT(h_->Lines().back(), HasSubstr(R"({"entry":{"name":"f","kind":"file","size":5,"modifiedMs":)"));

  struct Case {
    std::string path;
    bool follow;
    std::string kind;  // "" for a null entry
  } cases[] = {
      {w_ + "/link", false, "symlink"}, {w_ + "/link", true, "file"},     {w_ + "/dangling", false, "symlink"},
      {w_ + "/dangling", true, ""},     {w_ + "/missing", false, ""},     {w_, false, "directory"},
      {w_ + "/fifo", false, "other"},   {"/dev/null", false, "other"},    {w_ + "/f/", true, "ENOTDIR"},
  };
  for (const Case& c : cases) {
    Json resp = Call("fs.stat", {{"path", c.path}, {"followSymlinks", c.follow}});
    if (c.kind == "ENOTDIR") {
      EXPECT_EQ(ErrCode(resp), "EIO") << c.path;
      continue;
    }
    ASSERT_TRUE(resp.contains("result")) << resp;
    if (c.kind.empty()) {
      EXPECT_TRUE(resp["result"]["entry"].is_null()) << c.path;
    } else {
      EXPECT_EQ(resp["result"]["entry"]["kind"], c.kind) << c.path;
    }
  }
  EXPECT_EQ(Call("fs.stat", {{"path", w_ + "/f"}})["result"]["entry"]["name"], "f");
  EXPECT_EQ(Call("fs.stat", {{"path", w_ + "/"}})["result"]["entry"]["name"], base::BaseName(w_));
}

TEST_F(FarhandTest, ReadDirListsSortedWithoutFollowingLinks) {
  Json empty = Call("fs.readDir", {{"path", w_}});
  EXPECT_EQ(empty["result"].dump(), R"({"entries":[]})");
  WriteAll(w_ + "/b", "1");
  WriteAll(w_ + "/B", "22");
  mkdir((w_ + "/a").c_str(), 0700);
  ASSERT_EQ(symlink("a", (w_ + "/c").c_str()), 0);
  Json list = Call("fs.readDir", {{"path", w_}})["result"]["entries"];
  std::vector<std::string> names, kinds;
  for (const Json& e : list) {
    names.push_back(e["name"]);
    kinds.push_back(e["kind"]);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "b", "c"}));
  EXPECT_EQ(kinds, (std::vector<std::string>{"file", "directory", "file", "symlink"}));
  EXPECT_EQ(list[0]["size"], 2);
  EXPECT_EQ(list[1]["mode"], 0700);

  EXPECT_EQ(ErrCode(Call("fs.readDir", {{"path", w_ + "/missing"}})), "ENOENT");
  EXPECT_EQ(ErrCode(Call("fs.readDir", {{"path", w_ + "/b"}})), "EIO");
}

// ---- path checks shared by every method ---------------------------------------

TEST_F(FarhandTest, EveryPathParameterMustBeAbsoluteAndFreeOfNul) {
  struct Case {
    std::string method;
    Json params;
    std::string bad;
  };
  std::vector<Case> cases = {
      {"fs.stat", {}, "path"},
      {"fs.readDir", {}, "path"},
      {"fs.readFile", {}, "path"},
      {"fs.writeFile", {{"data", "!!"}}, "path"},
      {"fs.mkdir", {}, "path"},
      {"fs.rename", {{"to", "/x"}}, "from"},
      {"fs.rename", {{"from", w_ + "/x"}}, "to"},
      {"fs.remove", {}, "path"},
      {"fs.createEntry", {{"kind", "bogus"}}, "path"},
      {"fs.realPath", {}, "path"},
      {"fs.listRecursive", {}, "path"},
      {"watch.subscribe", {}, "path"},
  };
  for (const Case& c : cases) {
    for (std::string p : {"", "relative/x", "./x"}) {
      Json params = c.params.is_null() ? Json::object() : c.params;
      params[c.bad] = p;
      Json resp = Call(c.method, params);
      EXPECT_EQ(ErrCode(resp), "EINVAL") << c.method;
      EXPECT_EQ(ErrMsg(resp), "path must be absolute: " + p) << c.method;
    }
    Json params = c.params.is_null() ? Json::object() : c.params;
    params[c.bad] = std::string("/tmp/a\0b", 8);
    Json resp = Call(c.method, params);
    EXPECT_EQ(ErrCode(resp), "EINVAL") << c.method;
    EXPECT_THAT(ErrMsg(resp), StartsWith("invalid params: ")) << c.method;
  }
  // watch.unsubscribe takes any text.
  EXPECT_EQ(Call("watch.unsubscribe", {{"path", "not/absolute"}})["result"], Json::object());
}

// ---- fs.readFile --------------------------------------------------------------

TEST_F(FarhandTest, ReadFileRanges) {
  std::string content = "0123456789abcdefghij";
  WriteAll(w_ + "/f", content);
  std::string whole_rev = server::Revision(content);
  struct Case {
    Json params;
    std::string data;
    bool revision;
  } cases[] = {
      {Json::object(), "", false},
      {{{"length", -1}}, content, true},
      {{{"length", 5}}, "01234", false},
      {{{"offset", 10}, {"length", -1}}, "abcdefghij", false},
      {{{"offset", 10}, {"length", 3}}, "abc", false},
      {{{"offset", -4}, {"length", -1}}, content, false},
      {{{"offset", 100}, {"length", -1}}, "", false},
      {{{"length", 1000000000000}}, content, false},
  };
  for (const Case& c : cases) {
    Json params = c.params;
    params["path"] = w_ + "/f";
    Json resp = Call("fs.readFile", params);
    ASSERT_TRUE(resp.contains("result")) << params << resp;
    EXPECT_EQ(Unb64(resp["result"]["data"]), c.data) << params;
    EXPECT_EQ(resp["result"]["size"], 20) << params;
    EXPECT_EQ(resp["result"].contains("revision"), c.revision) << params;
    if (c.revision) {
      EXPECT_EQ(resp["result"]["revision"], whole_rev);
    }
  }
  EXPECT_THAT(h_->Lines().at(1), StartsWith(R"({"id":2,"result":{"data":"MDEy)"));
  EXPECT_THAT(h_->Lines().at(1), HasSubstr(R"(","revision":")" + whole_rev + R"(","size":20}})"));

  Json missing = Call("fs.readFile", {{"path", w_ + "/missing"}});
  EXPECT_EQ(ErrCode(missing), "ENOENT");
  EXPECT_EQ(ErrMsg(missing), "open " + w_ + "/missing: no such file or directory");
  Json dir = Call("fs.readFile", {{"path", w_}, {"length", -1}});
  EXPECT_EQ(ErrCode(dir), "EINVAL");
  EXPECT_EQ(ErrMsg(dir), "is a directory: " + w_);
}

TEST_F(FarhandTest, ReadFileOfNonRegularFilesNeverHangs) {
  // To the end of an endless device: refused instead of growing forever.
  for (const char* dev : {"/dev/zero", "/dev/urandom"}) {
    Json resp = Call("fs.readFile", {{"path", dev}, {"length", -1}});
    EXPECT_EQ(ErrCode(resp), "EINVAL") << dev;
  }
  Json some = Call("fs.readFile", {{"path", "/dev/zero"}, {"length", 16}});
  EXPECT_EQ(Unb64(some["result"]["data"]), std::string(16, '\0'));
  // A named pipe without a writer opens and reads at once.
  ASSERT_EQ(mkfifo((w_ + "/fifo").c_str(), 0600), 0);
  Json fifo = Call("fs.readFile", {{"path", w_ + "/fifo"}, {"length", 1 << 20}});
  EXPECT_EQ(Unb64(fifo["result"]["data"]), "");
  EXPECT_EQ(ErrCode(Call("fs.readFile", {{"path", w_ + "/fifo"}, {"length", -1}})), "EINVAL");
  // A revision check would read it to the end as well.
  Json write = Call("fs.writeFile", {{"path", w_ + "/fifo"}, {"data", B64("x")}, {"expectedRevision", "abc"}});
  EXPECT_EQ(ErrCode(write), "EINVAL");
}

// ---- fs.writeFile -------------------------------------------------------------

TEST_F(FarhandTest, WriteFileWithRevisions) {
  std::string f = w_ + "/f";
  WriteAll(f, "old");
  Json read = Call("fs.readFile", {{"path", f}, {"length", -1}});
  std::string rev = read["result"]["revision"];
  Json w1 = Call("fs.writeFile", {{"path", f}, {"data", B64("new content")}, {"expectedRevision", rev}});
  ASSERT_TRUE(w1.contains("result")) << w1;
  EXPECT_EQ(w1["result"].dump(), Json({{"revision", server::Revision("new content")}, {"size", 11}}).dump());
  EXPECT_EQ(ReadAll(f), "new content");

  Json stale = Call("fs.writeFile", {{"path", f}, {"data", B64("lost")}, {"expectedRevision", rev}});
  EXPECT_EQ(ErrCode(stale), "ECONFLICT");
  EXPECT_EQ(ErrMsg(stale), "file changed since it was read; current revision " + server::Revision("new content"));
  EXPECT_EQ(ReadAll(f), "new content");

  // Unconditional writes; a conditional write of a missing file is ENOENT.
  EXPECT_TRUE(Call("fs.writeFile", {{"path", f}, {"data", ""}}).contains("result"));
  EXPECT_EQ(ReadAll(f), "");
  EXPECT_EQ(ErrCode(Call("fs.writeFile", {{"path", w_ + "/nf"}, {"data", ""}, {"expectedRevision", rev}})), "ENOENT");

  Json bad = Call("fs.writeFile", {{"path", f}, {"data", "not base64!"}});
  EXPECT_EQ(ErrCode(bad), "EINVAL");
  EXPECT_EQ(ErrMsg(bad), "data is not valid base64");
  Json dir = Call("fs.writeFile", {{"path", w_}, {"data", ""}});
  EXPECT_EQ(ErrCode(dir), "EINVAL");
  EXPECT_EQ(ErrMsg(dir), "is a directory: " + w_);

  // No temporary file is left behind.
  Json list = Call("fs.readDir", {{"path", w_}});
  EXPECT_EQ(list["result"]["entries"].size(), 1u) << list;
}

TEST_F(FarhandTest, WriteFileParentsModesAndLinks) {
  std::string deep = w_ + "/a/b/c.txt";
  EXPECT_EQ(ErrCode(Call("fs.writeFile", {{"path", deep}, {"data", B64("x")}})), "ENOENT");
  ASSERT_TRUE(Call("fs.writeFile", {{"path", deep}, {"data", B64("x")}, {"createParents", true}}).contains("result"));
  EXPECT_EQ(ReadAll(deep), "x");
  struct stat st;
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);  // whatever the file-creation mask

  std::string priv = w_ + "/private";
  WriteAll(priv, "secret");
  chmod(priv.c_str(), 0600);
  ASSERT_TRUE(Call("fs.writeFile", {{"path", priv}, {"data", B64("s2")}}).contains("result"));
  ASSERT_EQ(stat(priv.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Through a link: the target changes, the link stays.
  ASSERT_EQ(symlink("private", (w_ + "/link").c_str()), 0);
  ASSERT_TRUE(Call("fs.writeFile", {{"path", w_ + "/link"}, {"data", B64("via link")}}).contains("result"));
  EXPECT_EQ(ReadAll(priv), "via link");
  ASSERT_EQ(lstat((w_ + "/link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // A dangling link is replaced by the file.
  ASSERT_EQ(symlink("nowhere", (w_ + "/dangling").c_str()), 0);
  ASSERT_TRUE(Call("fs.writeFile", {{"path", w_ + "/dangling"}, {"data", B64("d")}}).contains("result"));
  ASSERT_EQ(lstat((w_ + "/dangling").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FarhandTest, ConcurrentWritesWithOneRevisionConflict) {
  std::string f = w_ + "/f";
  WriteAll(f, "base");
  std::string rev = server::Revision("base");
  for (int round = 0; round < 10; round++) {
    std::string expected = server::Revision(round == 0 ? "base" : ReadAll(f));
    std::vector<uint64_t> ids;
    for (int i = 0; i < 4; i++) {
      ids.push_back(h_->Send("fs.writeFile", {{"path", f},
                                              {"data", B64("r" + std::to_string(round) + "w" + std::to_string(i))},
                                              {"expectedRevision", expected}}));
    }
    int ok = 0, conflicts = 0;
    for (uint64_t id : ids) {
      std::optional<Json> resp = h_->WaitResponse(id);
      ASSERT_TRUE(resp);
      if (resp->contains("result")) ok++;
      if (ErrCode(*resp) == "ECONFLICT") conflicts++;
    }
    EXPECT_EQ(ok, 1) << "round " << round;
    EXPECT_EQ(conflicts, 3) << "round " << round;
  }
  (void)rev;
}

// ---- mkdir, rename, remove, createEntry, realPath -------------------------------

TEST_F(FarhandTest, MkdirRenameAndRealPath) {
  EXPECT_EQ(Call("fs.mkdir", {{"path", w_ + "/x/y/z"}})["result"], Json::object());
  EXPECT_EQ(Call("fs.mkdir", {{"path", w_ + "/x/y/z"}})["result"], Json::object());
  WriteAll(w_ + "/file", "");
  EXPECT_EQ(ErrCode(Call("fs.mkdir", {{"path", w_ + "/file"}})), "EIO");
  EXPECT_EQ(ErrCode(Call("fs.mkdir", {{"path", w_ + "/file/sub"}})), "EIO");

  WriteAll(w_ + "/a", "A");
  WriteAll(w_ + "/b", "B");
  EXPECT_EQ(Call("fs.rename", {{"from", w_ + "/a"}, {"to", w_ + "/b"}})["result"], Json::object());
  EXPECT_EQ(ReadAll(w_ + "/b"), "A");
  Json gone = Call("fs.rename", {{"from", w_ + "/a"}, {"to", w_ + "/c"}});
  EXPECT_EQ(ErrCode(gone), "ENOENT");
  EXPECT_EQ(ErrMsg(gone), "rename " + w_ + "/a " + w_ + "/c: no such file or directory");
  EXPECT_EQ(ErrCode(Call("fs.rename", {{"from", w_ + "/b"}, {"to", w_ + "/x"}})), "EIO");  // onto a directory
  EXPECT_EQ(ErrCode(Call("fs.rename", {{"from", w_ + "/x/y"}, {"to", w_ + "/x/y/z/w"}})), "EIO");

  ASSERT_EQ(symlink(("x/y/../y"), (w_ + "/ln").c_str()), 0);
  char real[PATH_MAX];
  ASSERT_TRUE(realpath(w_.c_str(), real));
  EXPECT_EQ(Call("fs.realPath", {{"path", w_ + "/ln/z/"}})["result"]["path"], std::string(real) + "/x/y/z");
  EXPECT_EQ(Call("fs.realPath", {{"path", w_ + "//./x/../b"}})["result"]["path"], std::string(real) + "/b");
  EXPECT_EQ(ErrCode(Call("fs.realPath", {{"path", w_ + "/missing/z"}})), "ENOENT");
}

TEST_F(FarhandTest, RemoveNeverFollowsLinksAndRefusesRoot) {
  for (std::string p : {"/", "//", "/tmp/..", "/./", "/tmp/../.."}) {
    Json resp = Call("fs.remove", {{"path", p}});
    EXPECT_EQ(ErrCode(resp), "EINVAL") << p;
    EXPECT_EQ(ErrMsg(resp), "refusing to remove the root directory") << p;
  }
  EXPECT_EQ(Call("fs.remove", {{"path", w_ + "/missing"}})["result"], Json::object());
  EXPECT_EQ(Call("fs.remove", {{"path", w_ + "/missing/deeper"}})["result"], Json::object());

  // A tree with a link to a directory outside it: the link goes, the outside stays.
  std::string outside = w_ + "/outside";
  mkdir(outside.c_str(), 0755);
  WriteAll(outside + "/keep", "k");
  mkdir((w_ + "/tree").c_str(), 0755);
  mkdir((w_ + "/tree/sub").c_str(), 0755);
  WriteAll(w_ + "/tree/sub/f", "f");
  mkdir((w_ + "/tree/locked").c_str(), 0755);
  WriteAll(w_ + "/tree/locked/g", "g");
  ASSERT_EQ(symlink(outside.c_str(), (w_ + "/tree/sub/out").c_str()), 0);
  EXPECT_EQ(Call("fs.remove", {{"path", w_ + "/tree"}})["result"], Json::object());
  EXPECT_NE(access((w_ + "/tree").c_str(), F_OK), 0);
  EXPECT_EQ(ReadAll(outside + "/keep"), "k");

  // The path itself a link, with trailing slashes: only the link goes.
  for (std::string suffix : {"", "/", "//"}) {
    ASSERT_EQ(symlink(outside.c_str(), (w_ + "/link").c_str()), 0);
    EXPECT_EQ(Call("fs.remove", {{"path", w_ + "/link" + suffix}})["result"], Json::object()) << suffix;
    struct stat st;
    EXPECT_NE(lstat((w_ + "/link").c_str(), &st), 0) << suffix;
    EXPECT_EQ(ReadAll(outside + "/keep"), "k") << suffix;
  }
  // A plain directory with a trailing slash is removed with its contents.
  EXPECT_EQ(Call("fs.remove", {{"path", outside + "/"}})["result"], Json::object());
  EXPECT_NE(access(outside.c_str(), F_OK), 0);
}

TEST_F(FarhandTest, CreateEntry) {
  Json file = Call("fs.createEntry", {{"path", w_ + "/new.txt"}, {"kind", "file"}});
  ASSERT_TRUE(file.contains("result")) << file;
  EXPECT_EQ(file["result"]["entry"]["name"], "new.txt");
  EXPECT_EQ(file["result"]["entry"]["kind"], "file");
  EXPECT_EQ(file["result"]["entry"]["size"], 0);
  Json dir = Call("fs.createEntry", {{"path", w_ + "/newdir"}, {"kind", "directory"}});
  EXPECT_EQ(dir["result"]["entry"]["kind"], "directory");
  for (const char* kind : {"file", "directory"}) {
    Json again = Call("fs.createEntry", {{"path", w_ + "/new.txt"}, {"kind", kind}});
    EXPECT_EQ(ErrCode(again), "EEXIST") << kind;
  }
  ASSERT_EQ(symlink("nowhere", (w_ + "/dangling").c_str()), 0);
  EXPECT_EQ(ErrCode(Call("fs.createEntry", {{"path", w_ + "/dangling"}, {"kind", "file"}})), "EEXIST");
  EXPECT_EQ(ErrCode(Call("fs.createEntry", {{"path", w_ + "/a/b"}, {"kind", "directory"}})), "ENOENT");
  for (const char* kind : {"dir", "File", "", "f"}) {
    Json bad = Call("fs.createEntry", {{"path", w_ + "/k"}, {"kind", kind}});
    EXPECT_EQ(ErrCode(bad), "EINVAL") << kind;
    EXPECT_EQ(ErrMsg(bad), "kind must be file or directory") << kind;
  }
}

// ---- fs.listRecursive -----------------------------------------------------------

class ListRecursiveTest : public FarhandTest {
 protected:
  void Make(const std::vector<std::string>& paths) {
    for (const std::string& p : paths) {
      if (p.back() == '/') {
        mkdir((w_ + "/" + p).c_str(), 0755);
      } else {
        WriteAll(w_ + "/" + p, "x");
      }
    }
  }
  std::pair<std::vector<std::string>, bool> List(Json params) {
    params["path"] = w_;
    Json resp = Call("fs.listRecursive", params);
    EXPECT_TRUE(resp.contains("result")) << resp;
    return {resp["result"].value("files", std::vector<std::string>{}), resp["result"].value("truncated", false)};
  }
};

TEST_F(ListRecursiveTest, Cases) {
  Make({"a.txt", "sub/", "sub/b.txt", "sub/deep/", "sub/deep/c.md", ".hidden/", ".hidden/h.txt", ".dot",
        "node_modules/", "node_modules/m.js", "z/"});
  ASSERT_EQ(symlink("sub", (w_ + "/linkdir").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", (w_ + "/linkfile").c_str()), 0);
  ASSERT_EQ(mkfifo((w_ + "/fifo").c_str(), 0600), 0);
  using V = std::vector<std::string>;
  struct Case {
    Json params;
    V files;
    bool truncated;
  } cases[] = {
      {Json::object(), V{"a.txt", "node_modules/m.js", "sub/b.txt", "sub/deep/c.md"}, false},
      {{{"ignoredDirectories", {"node_modules", "deep"}}}, V{"a.txt", "sub/b.txt"}, false},
      {{{"includeHiddenEntries", true}},
       V{".dot", ".hidden/h.txt", "a.txt", "node_modules/m.js", "sub/b.txt", "sub/deep/c.md"}, false},
      {{{"names", {"c.md", "a.txt"}}}, V{"a.txt", "sub/deep/c.md"}, false},
      {{{"includeDirectories", true}, {"ignoredDirectories", {"node_modules"}}},
       V{"a.txt", "sub/", "sub/b.txt", "sub/deep/", "sub/deep/c.md", "z/"}, false},
      {{{"limit", 2}}, V{"a.txt", "node_modules/m.js"}, true},
      // The walk stops at the limit before "z", so the answer counts as truncated.
      {{{"limit", 4}}, V{"a.txt", "node_modules/m.js", "sub/b.txt", "sub/deep/c.md"}, true},
      {{{"limit", 1}, {"includeDirectories", true}}, V{"a.txt", "node_modules/"}, true},
      {{{"limit", -5}}, V{"a.txt", "node_modules/m.js", "sub/b.txt", "sub/deep/c.md"}, false},
  };
  for (const Case& c : cases) {
    auto [files, truncated] = List(c.params);
    EXPECT_EQ(files, c.files) << c.params;
    EXPECT_EQ(truncated, c.truncated) << c.params;
  }
}

TEST_F(ListRecursiveTest, LimitReachedBeforeAFollowingDirectory) {
  Make({"a.txt", "sub/"});
  auto [files, truncated] = List({{"limit", 1}});
  EXPECT_EQ(files, std::vector<std::string>{"a.txt"});
  EXPECT_TRUE(truncated);
  EXPECT_THAT(h_->Lines().back(), HasSubstr(R"("result":{"files":["a.txt"],"truncated":true})"));
}

TEST_F(ListRecursiveTest, StartingPathErrors) {
  EXPECT_EQ(ErrCode(Call("fs.listRecursive", {{"path", w_ + "/missing"}})), "ENOENT");
  Make({"f"});
  Json file = Call("fs.listRecursive", {{"path", w_ + "/f"}});
  EXPECT_EQ(file["result"].dump(), R"({"files":[],"truncated":false})");
  Json empty = Call("fs.listRecursive", {{"path", w_}, {"names", {"nothing"}}});
  EXPECT_EQ(empty["result"].dump(), R"({"files":[],"truncated":false})");
}

// ---- watcher -----------------------------------------------------------------------

TEST_F(FarhandTest, WatchReportsChangesOncePerChange) {
  std::string dir = w_ + "/watched";
  mkdir(dir.c_str(), 0755);
  WriteAll(w_ + "/plain", "");
  EXPECT_EQ(ErrCode(Call("watch.subscribe", {{"path", w_ + "/plain"}})), "EIO");
  EXPECT_EQ(ErrCode(Call("watch.subscribe", {{"path", w_ + "/nope"}})), "ENOENT");
  EXPECT_EQ(Call("watch.subscribe", {{"path", dir + "/"}})["result"], Json::object());

  WriteAll(dir + "/new", "1");
  std::vector<Json> n = h_->WaitNotifications("watch.changed", 1);
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].dump(), Json({{"method", "watch.changed"}, {"params", {{"path", dir + "/"}}}}).dump());
  EXPECT_EQ(h_->Lines().back(), R"({"method":"watch.changed","params":{"path":")" + dir + R"(/"}})");

  // The directory going away is one more change.
  ASSERT_EQ(rename(dir.c_str(), (dir + ".gone").c_str()), 0);
  ASSERT_EQ(h_->WaitNotifications("watch.changed", 2).size(), 2u);
  EXPECT_EQ(Call("watch.unsubscribe", {{"path", dir + "/"}})["result"], Json::object());
  EXPECT_EQ(Call("watch.unsubscribe", {{"path", dir + "/"}})["result"], Json::object());
}

}  // namespace
}  // namespace farhand
