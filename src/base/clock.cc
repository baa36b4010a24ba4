#include "base/clock.h"

#include <time.h>

#include "base/platform.h"

#if PARLEY_HAVE_MACH_THREAD_INFO
#include <mach/mach.h>
#endif

namespace base {
namespace {

class realTime : public TimeSource {
 public:
  Clock::time_point Now() override { return Clock::now(); }
  SysTime WallNow() override { return std::chrono::system_clock::now(); }
  Error Sleep(const Ctx& ctx, Clock::duration d) override { return SleepFor(ctx, d); }
};

}  // namespace

std::shared_ptr<TimeSource> RealTime() {
  static const std::shared_ptr<TimeSource> clock = std::make_shared<realTime>();
  return clock;
}

std::optional<std::chrono::nanoseconds> ThreadCpuTime(pthread_t thread) {
#if PARLEY_HAVE_PTHREAD_CPUCLOCK
  clockid_t cid;
  struct timespec ts {};
  if (::pthread_getcpuclockid(thread, &cid) != 0 || ::clock_gettime(cid, &ts) != 0) return std::nullopt;
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
#elif PARLEY_HAVE_MACH_THREAD_INFO
  thread_basic_info_data_t info {};
  mach_msg_type_number_t count = THREAD_BASIC_INFO_COUNT;
  if (::thread_info(::pthread_mach_thread_np(thread), THREAD_BASIC_INFO, reinterpret_cast<thread_info_t>(&info),
                    &count) != KERN_SUCCESS) {
    return std::nullopt;
  }
  return std::chrono::seconds(info.user_time.seconds + info.system_time.seconds) +
         std::chrono::microseconds(info.user_time.microseconds + info.system_time.microseconds);
#else
  (void)thread;
  return std::nullopt;
#endif
}

}  // namespace base
