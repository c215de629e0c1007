// The standard-output capture that the tests and the fuzzer check the
// library's lines with: each take gives only what is new, no amount of output
// blocks the writer, and a capture that ends gives standard output back.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/support/CapturedOutput.h"

namespace lunvaris::testing {
namespace {

TEST(CapturedOutputTest, EachTakeGivesWhatWasWrittenSinceTheLastOne) {
  CapturedOutput output;
  EXPECT_EQ(output.take(), "");
  std::puts("first");
  std::fputs("second, ", stdout);
  std::printf("%s\n", "then the rest");
  EXPECT_EQ(output.take(), "first\nsecond, then the rest\n");
  std::puts("third");
  EXPECT_EQ(output.take(), "third\n");
  EXPECT_EQ(output.take(), "");
}

TEST(CapturedOutputTest, TakesMoreThanAPipeHoldsWithoutBlockingTheWriter) {
  CapturedOutput output;
  std::string written(std::size_t{1} << 20, '\0');
  for (std::size_t i = 0; i < written.size(); ++i) written[i] = static_cast<char>('a' + i % 26);
  std::fwrite(written.data(), 1, written.size(), stdout);
  EXPECT_TRUE(output.take() == written) << "1 MiB written comes back as it was";
  std::puts("short");
  EXPECT_EQ(output.take(), "short\n");
}

TEST(CapturedOutputTest, EndingACaptureGivesStandardOutputBackToWhatHadItBefore) {
  CapturedOutput outer;
  std::puts("before");
  {
    CapturedOutput inner;
    std::puts("inside");
    EXPECT_EQ(inner.take(), "inside\n");
    std::puts("left in the inner capture");
  }
  std::puts("after");
  EXPECT_EQ(outer.take(), "before\nafter\n");
}

TEST(CapturedOutputTest, CapturedStdoutGivesWhatTheBodyWrites) {
  EXPECT_EQ(capturedStdout([] { std::puts("from the body"); }), "from the body\n");
  EXPECT_EQ(capturedStdout([] {}), "");
}

}  // namespace
}  // namespace lunvaris::testing
