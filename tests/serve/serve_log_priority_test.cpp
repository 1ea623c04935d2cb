// SPDX-License-Identifier: Apache-2.0
// The serving layer logs at the priority that fits: a refused client is a
// warning, a failure an error.
#include <tarvex/local_server.h>
#include <tarvex/local_socket.h>
#include <tarvex/multiplexer.h>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fds.h"
#include "log_capture.h"
#include "tests/serve/loop_runner.h"

namespace {

// Drives LocalServer into refusing clients and into a failed listen, and checks the priority of
// the log lines that result. Refusals appear only once the Multiplexer runs, so each case connects
// first and then turns the loop until a line is captured. The failed listen logs during the call
// itself, so that part never runs its loop.
constexpr int kWarn = 5;
constexpr int kError = 6;

TEST(ServeLogPriorityTest, RefusedClientsAreWarningsAndAFailedListenAnError) {
  struct Case {
    const char* name;
    void (*set_up)(LocalServer&);
    const char* text;
    int prio;
  };
  const Case cases[] = {
      {"uid not allowed", [](LocalServer& s) { s.allow_uids({getuid() + 1}); }, "refused", kWarn},
      {"client limit", [](LocalServer& s) { s.set_client_limit(1); }, "clients already", kWarn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Multiplexer loop;
    LocalServer server(&loop);
    // The factory accepts by returning true and records each descriptor, so the test closes them
    // itself after the checks.
    std::vector<int> taken;
    server.set_factory([&](int fd, const ucred&) {
      taken.push_back(fd);
      return true;
    });
    c.set_up(server);
    const std::string name = tarvex::test::unique_name("prio");
    ASSERT_EQ(server.listen_abstract(name.c_str()), 0);
    // Capture starts after the listen, so lines()[0] comes from handling the clients.
    tarvex::test::LogCapture log;
    int a = connect_local_abstract_socket(name.c_str(), SOCK_STREAM);
    // With a limit of 1, the first client fills the server and the second draws the refusal.
    int b = connect_local_abstract_socket(name.c_str(), SOCK_STREAM);
    ASSERT_TRUE(tarvex::test::run_until(
        loop, [&] { return !log.lines().empty(); }, 2000));
    EXPECT_EQ(log.lines()[0].prio, c.prio) << log.lines()[0].text;
    EXPECT_NE(log.lines()[0].text.find(c.text), std::string::npos) << log.lines()[0].text;
    close(a);
    close(b);
    for (int fd : taken) close(fd);
  }

  tarvex::test::LogCapture log;
  Multiplexer loop;
  LocalServer first(&loop), second(&loop);
  first.set_factory([](int, const ucred&) { return false; });
  second.set_factory([](int, const ucred&) { return false; });
  const std::string name = tarvex::test::unique_name("prio-busy");
  ASSERT_EQ(first.listen_abstract(name.c_str()), 0);
  ASSERT_EQ(second.listen_abstract(name.c_str()), -1);  // the name is taken
  // Exactly one line also shows that the first, successful listen logged nothing.
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].prio, kError);
}

}  // namespace
