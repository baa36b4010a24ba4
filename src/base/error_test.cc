#include "base/error.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace base {
namespace {

struct HttpStatus {
  int code;
};
struct Other {};

TEST(ErrorTest, WrapChainTextAndIdentity) {
  static const Error kNotBound = Error::New("not bound");
  Error inner = Error::WithPayload("status 503", HttpStatus{503}, kNotBound);
  EXPECT_EQ(inner.message(), "status 503");
  Error mid = Error::Wrap("send", inner);
  Error outer = Error::Wrap("feishu send", mid);
  EXPECT_EQ(outer.message(), "feishu send: send: status 503");
  EXPECT_TRUE(outer.Is(kNotBound));
  EXPECT_TRUE(outer.Is(inner));
  EXPECT_TRUE(outer.Is(outer));
  EXPECT_FALSE(inner.Is(outer));
  // Identity, not text.
  EXPECT_FALSE(outer.Is(Error::New("not bound")));
  EXPECT_FALSE(Error::New("context canceled").Is(Canceled()));
  EXPECT_EQ(outer.cause(), mid);
  EXPECT_EQ(outer.cause().cause(), inner);

  ASSERT_NE(outer.As<HttpStatus>(), nullptr);
  EXPECT_EQ(outer.As<HttpStatus>()->code, 503);
  EXPECT_EQ(outer.As<Other>(), nullptr);
  EXPECT_EQ(kNotBound.As<HttpStatus>(), nullptr);

  // The nearest payload of a type wins.
  Error again = Error::WithPayload("retry: " + outer.message(), HttpStatus{429}, outer);
  EXPECT_EQ(again.As<HttpStatus>()->code, 429);
}

TEST(ErrorTest, SuccessValues) {
  Error ok;
  EXPECT_TRUE(ok.ok());
  EXPECT_FALSE(ok);
  EXPECT_EQ(ok.message(), "");
  EXPECT_TRUE(Error::Wrap("prefix", ok).ok());
  EXPECT_TRUE(ok.Is(Error()));
  EXPECT_FALSE(Error::New("x").Is(Error()));
  EXPECT_FALSE(ok.Is(Canceled()));
  EXPECT_TRUE(ok.cause().ok());
  EXPECT_EQ(ok.As<HttpStatus>(), nullptr);
  Error with_cause = Error::WithCause("own text", Error());
  EXPECT_EQ(with_cause.message(), "own text");
  EXPECT_TRUE(with_cause.cause().ok());
}

TEST(ErrorTest, ContextSentinels) {
  EXPECT_EQ(Canceled().message(), "context canceled");
  EXPECT_EQ(DeadlineExceeded().message(), "context deadline exceeded");
  EXPECT_TRUE(IsContextError(Error::Wrap("acquire session", DeadlineExceeded())));
  EXPECT_TRUE(IsContextError(Canceled()));
  EXPECT_FALSE(IsContextError(Error::New("context canceled")));
  EXPECT_FALSE(IsContextError(Error()));
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<std::string> v = std::string("value");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(*v, "value");
  EXPECT_EQ(v->size(), 5u);
  Result<std::string> e = Error::New("bad");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().message(), "bad");
  Result<std::unique_ptr<int>> moved = std::make_unique<int>(7);
  std::unique_ptr<int> p = std::move(moved).value();
  EXPECT_EQ(*p, 7);
}

TEST(ErrorTest, SharedAcrossThreads) {
  Error base_err = Error::WithPayload("root", HttpStatus{1});
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; i++) {
    threads.emplace_back([base_err, i] {
      for (int k = 0; k < 1000; k++) {
        Error e = Error::Wrap("t" + std::to_string(i), base_err);
        EXPECT_TRUE(e.Is(base_err));
        EXPECT_EQ(e.As<HttpStatus>()->code, 1);
      }
    });
  }
  for (auto& t : threads) t.join();
}

}  // namespace
}  // namespace base

TEST(ResultTest, ValueOfAFailedResultEndsTheProgramAndSuccessIsNoValue) {
  base::Result<int> failed = base::Error::New("no such chat");
  EXPECT_DEATH((void)failed.value(), "value of a failed result: no such chat");
  base::Result<std::string> empty = base::Error();
  EXPECT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "missing value");
  EXPECT_DEATH((void)empty->size(), "missing value");
}
