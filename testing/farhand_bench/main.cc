// farhand-bench: drives one farhand process for the rows of
// scripts/bench_farhand.sh that need a running helper, and measures each
// against its baseline in the same run. Output: one "key value" line per
// figure, for the script to format.
//
//   farhand-bench FARHAND stat PATHLIST TREE  pipelined fs.stat burst vs a
//                                             stat(2) loop over the same paths
//                                             plus a copy of the request bytes;
//                                             threads, writes, memory after the
//                                             burst and after a listing of TREE
//   farhand-bench FARHAND longpoll N          hello behind N pending proc.read
//                                             long polls vs hello alone
//   farhand-bench FARHAND read FILE           peak memory of a whole-file read
//
// The helper's state directory is $ORLIX_HELPER_STATE_DIR as given.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class Helper {
 public:
  explicit Helper(const std::string& path) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>("serve"), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) Die("spawn farhand");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Helper() {
    if (in_ >= 0) close(in_);
    // Drain, then reap.
    char buf[65536];
    while (read(out_, buf, sizeof buf) > 0) {
    }
    close(out_);
    waitpid(pid_, nullptr, 0);
  }
  static void Die(const char* what) {
    perror(what);
    exit(1);
  }
  void Write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      ssize_t n = write(in_, data.data() + off, data.size() - off);
      if (n <= 0) Die("write to farhand");
      off += static_cast<size_t>(n);
    }
  }
  // Reads until n more lines have arrived; keeps the last line seen with
  // `want` in it.
  void ReadLines(size_t n, const std::string& want = "", std::string* found = nullptr) {
    size_t got = 0;
    while (got < n) {
      size_t nl;
      while (got < n && (nl = buf_.find('\n', scanned_)) != std::string::npos) {
        if (!want.empty() && found && buf_.compare(0, want.size(), want) == 0) *found = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        got++;
      }
      if (got == n) break;
      scanned_ = buf_.size();
      char chunk[1 << 16];
      ssize_t r = read(out_, chunk, sizeof chunk);
      if (r <= 0) Die("farhand ended early");
      buf_.append(chunk, static_cast<size_t>(r));
    }
  }
  std::string Status(const char* key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/status");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind(key, 0) == 0) {
        std::string v = line.substr(strlen(key));
        v.erase(0, v.find_first_not_of(" \t"));
        return v;
      }
    }
    return "?";
  }
  std::string Io(const char* key) const {
    std::ifstream f("/proc/" + std::to_string(pid_) + "/io");
    for (std::string line; std::getline(f, line);) {
      if (line.rfind(key, 0) == 0) return line.substr(strlen(key) + 2);
    }
    return "?";
  }
  // Waits until the helper's resident memory stops falling (it returns
  // memory after a quiet moment).
  std::string SettledRss() {
    std::string last;
    for (int i = 0; i < 30; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::string now = Status("VmRSS:");
      if (i >= 5 && now == last) break;
      last = now;
    }
    return last;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
  size_t scanned_ = 0;
};

std::string StatRequest(size_t id, const std::string& path) {
  return "{\"id\":" + std::to_string(id) + ",\"method\":\"fs.stat\",\"params\":{\"path\":\"" + path + "\"}}\n";
}

int Stat(const std::string& farhand, const std::string& list, const std::string& tree) {
  std::vector<std::string> paths;
  std::ifstream in(list);
  for (std::string line; std::getline(in, line);) paths.push_back(line);
  std::string requests;
  for (size_t i = 0; i < paths.size(); i++) requests += StatRequest(i + 1, paths[i]);

  // Baseline: the request bytes copied once more, and a stat(2) per path.
  auto b0 = Clock::now();
  std::string copy(requests);
  size_t ok = 0;
  for (const std::string& p : paths) {
    struct stat st;
    if (stat(p.c_str(), &st) == 0) ok++;
  }
  double base = Seconds(Clock::now() - b0);
  if (copy.size() != requests.size() || ok != paths.size()) Helper::Die("baseline");

  Helper h(farhand);
  h.Write("{\"id\":0,\"method\":\"hello\"}\n");
  h.ReadLines(1);
  std::string threads_before = h.Status("Threads:");
  std::string writes_before = h.Io("syscw");
  auto t0 = Clock::now();
  std::thread writer([&] { h.Write(requests); });
  h.ReadLines(paths.size());
  double took = Seconds(Clock::now() - t0);
  writer.join();
  std::string threads_after = h.Status("Threads:");
  long writes = atol(h.Io("syscw").c_str()) - atol(writes_before.c_str());
  printf("stat_requests %zu\n", paths.size());
  printf("stat_farhand_s %.3f\n", took);
  printf("stat_baseline_s %.3f\n", base);
  printf("stat_rate %.0f\n", paths.size() / took);
  printf("stat_threads %s %s\n", threads_before.c_str(), threads_after.c_str());
  printf("stat_writes %ld\n", writes);
  printf("rss_after_stats %s\n", h.SettledRss().c_str());
  h.Write("{\"id\":1,\"method\":\"fs.listRecursive\",\"params\":{\"path\":\"" + tree + "\",\"limit\":200000}}\n");
  h.ReadLines(1);
  printf("rss_after_listing %s\n", h.SettledRss().c_str());
  printf("peak_rss %s\n", h.Status("VmHWM:").c_str());
  return 0;
}

// The median time of `samples` hello round trips, 7 ms apart.
double HelloMedian(Helper& h, int samples) {
  std::vector<double> took;
  for (int i = 0; i < samples; i++) {
    auto t0 = Clock::now();
    h.Write("{\"id\":" + std::to_string(1000000 + i) + ",\"method\":\"hello\"}\n");
    h.ReadLines(1);
    took.push_back(Seconds(Clock::now() - t0));
    std::this_thread::sleep_for(std::chrono::milliseconds(7));
  }
  std::sort(took.begin(), took.end());
  return took[took.size() / 2];
}

int LongPoll(const std::string& farhand, int n) {
  Helper h(farhand);
  // Hello alone, as the baseline.
  h.Write("{\"id\":1,\"method\":\"hello\"}\n");
  h.ReadLines(1);
  double base = HelloMedian(h, 31);
  std::string spawned;
  h.Write("{\"id\":3,\"method\":\"proc.spawn\",\"params\":{\"command\":\"sleep 120\",\"cwd\":\"/\"}}\n");
  h.ReadLines(1, "{\"id\":3,", &spawned);
  size_t at = spawned.find("\"id\":\"");
  if (at == std::string::npos) Helper::Die("proc.spawn failed");
  std::string task = spawned.substr(at + 6, 16);
  std::string polls;
  for (int i = 0; i < n; i++) {
    polls += "{\"id\":" + std::to_string(100 + i) + ",\"method\":\"proc.read\",\"params\":{\"id\":\"" + task +
             "\",\"offset\":0,\"waitMs\":30000}}\n";
  }
  h.Write(polls);
  // Every poll has made its first look and waits.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double took = HelloMedian(h, 31);
  printf("longpoll_n %d\n", n);
  printf("longpoll_hello_s %.6f\n", took);
  printf("longpoll_baseline_s %.6f\n", base);
  printf("longpoll_threads %s\n", h.Status("Threads:").c_str());
  h.Write("{\"id\":5,\"method\":\"proc.kill\",\"params\":{\"id\":\"" + task + "\"}}\n");
  return 0;
}

int Read(const std::string& farhand, const std::string& file) {
  Helper h(farhand);
  auto t0 = Clock::now();
  h.Write("{\"id\":1,\"method\":\"fs.readFile\",\"params\":{\"path\":\"" + file + "\",\"length\":-1}}\n");
  h.ReadLines(1);
  printf("read_farhand_s %.3f\n", Seconds(Clock::now() - t0));
  printf("read_peak_rss %s\n", h.Status("VmHWM:").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (argc >= 5 && strcmp(argv[2], "stat") == 0) return Stat(argv[1], argv[3], argv[4]);
  if (argc >= 4 && strcmp(argv[2], "longpoll") == 0) return LongPoll(argv[1], atoi(argv[3]));
  if (argc >= 4 && strcmp(argv[2], "read") == 0) return Read(argv[1], argv[3]);
  fprintf(stderr, "usage: farhand-bench FARHAND stat PATHLIST TREE | longpoll N | read FILE\n");
  return 2;
}
