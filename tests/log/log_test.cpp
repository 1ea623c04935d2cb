// SPDX-License-Identifier: Apache-2.0
#include <tarvex/log.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "log_capture.h"

namespace {

using tarvex::test::LogCapture;

TEST(LogTest, EachPriorityReachesTheLogWithItsNumberTagAndText) {
  static const LogTag kTag("gnssd");
  struct Case {
    const char* name;
    // A pointer to a variadic member function lets one loop run the same call through the six
    // methods.
    int (LogTag::*call)(const char*, ...) const;
    int prio;
  };
  const Case cases[] = {
      {"verbose", &LogTag::verbose, 2}, {"debug", &LogTag::debug, 3}, {"info", &LogTag::info, 4},
      {"warn", &LogTag::warn, 5},       {"error", &LogTag::error, 6}, {"fatal", &LogTag::fatal, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
#if !defined(TARVEX_TEST_HOST_LOG)
    if (c.prio < 4) continue;  // below the system liblog's default level: dropped by it
#endif
    // A new capture for each case, so the expected size of 1 counts this call's line alone.
    LogCapture log;
    (kTag.*c.call)("fix %d of %s", 42, c.name);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].prio, c.prio);
    EXPECT_EQ(log.lines()[0].tag, "gnssd");
    EXPECT_EQ(log.lines()[0].text, std::string("fix 42 of ") + c.name);
  }
}

TEST(LogTest, FreeCallTakesThePriorityGivenAndAnUnknownOneAsError) {
  LogCapture log;
  tarvex_log(LogPriority::kWarn, "t", "%s", "refused");
  // 42 and 0 are taken as unknown priorities and come out as 6, the number of error.
  tarvex_log(static_cast<LogPriority>(42), "t", "odd");
  tarvex_log(static_cast<LogPriority>(0), "t", "odd");
  // A null tag is replaced by "tarvex"; the line is still logged.
  tarvex_log(LogPriority::kInfo, nullptr, "no tag");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].prio, 5);
  EXPECT_EQ(lines[1].prio, 6);
  EXPECT_EQ(lines[2].prio, 6);
  EXPECT_EQ(lines[3].tag, "tarvex");
}

TEST(LogTest, NullFormatLogsNothingAndSaysEinval) {
  LogCapture capture;
  // Through a pointer, which carries no format check: the call is made on
  // purpose without a format.
  int (*log)(LogPriority, const char*, const char*, ...) = &tarvex_log;
  EXPECT_EQ(log(LogPriority::kInfo, "t", nullptr), -EINVAL);
  EXPECT_TRUE(capture.lines().empty());
}

TEST(LogTest, ErrnoIsTheSameAfterALine) {
  LogCapture log;
  // Set to a known value first: logging may make system calls that change errno, and a caller
  // reporting an error still needs the old value afterwards.
  errno = ENOENT;
  LogTag("t").error("open failed: %d", errno);
  EXPECT_EQ(errno, ENOENT);
}

TEST(LogTest, LongLineIsCutAtTheLimit) {
  LogCapture log;
  // 100 characters over the limit: exactly kLogLineMax of them must remain, with no mark added for
  // the cut.
  const std::string longer(kLogLineMax + 100, 'x');
  tarvex_log(LogPriority::kInfo, "t", "%s", longer.c_str());
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].text, std::string(kLogLineMax, 'x'));
}

}  // namespace
