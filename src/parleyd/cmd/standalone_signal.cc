// The run context of the standalone commands, ended by SIGINT or SIGTERM.
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "parleyd/cmd/standalone.h"

namespace parleyd::cmd {

namespace {

std::atomic<int> g_signal_pipe{-1};
struct sigaction g_old_int, g_old_term;

void OnStopSignal(int sig) {
  int saved = errno;
  int fd = g_signal_pipe.load();
  if (fd >= 0) {
    unsigned char b = static_cast<unsigned char>(sig);
    ssize_t n = ::write(fd, &b, 1);  // a full pipe drops the byte; one is enough
    (void)n;
  }
  errno = saved;
}

void StopSignalSet(sigset_t* set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
}

}  // namespace

void BlockStopSignals() {
  sigset_t set;
  StopSignalSet(&set);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalContext::SignalContext() {
  std::tie(ctx_, cancel_) = base::WithCancel(base::Background());
  base::Error e = base::MakePipe(&read_, &write_);
  if (!e) e = base::SetNonBlocking(write_.get(), true);
  if (!e) e = base::SetNonBlocking(read_.get(), true);
  if (e) {
    read_.Reset();
    write_.Reset();
  } else {
    g_signal_pipe.store(write_.get());
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, &g_old_int);
    sigaction(SIGTERM, &sa, &g_old_term);
  }
  watcher_ = std::thread([this] { watch(); });
}

SignalContext::~SignalContext() {
  stop_.Wake();
  watcher_.join();
  if (read_.valid()) {
    sigaction(SIGINT, &g_old_int, nullptr);
    sigaction(SIGTERM, &g_old_term, nullptr);
    g_signal_pipe.store(-1);
  }
  cancel_();
}

void SignalContext::watch() {
  // This thread alone takes the stop signals; everyone else blocks them.
  sigset_t set;
  StopSignalSet(&set);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    struct pollfd fds[2] = {{stop_.fd(), POLLIN, 0}, {read_.valid() ? read_.get() : -1, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;  // the handler ran on this thread
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      unsigned char buf[16];
      while (::read(read_.get(), buf, sizeof buf) > 0) {
      }
      cancel_();  // the first signal ends the run; later ones are absorbed
    }
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace parleyd::cmd
