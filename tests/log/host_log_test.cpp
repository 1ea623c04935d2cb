// SPDX-License-Identifier: Apache-2.0
// The host stand-in for the Android log: logcat's threadtime line shape on
// standard error, one whole line per call from any number of threads, and the
// capture sink.
#include "host_log.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"

namespace {

using tarvex::test::TempDir;

// Sends standard error to a file for the lifetime of the object.
class StderrToFile {
 public:
  // Swaps descriptor 2 itself, not the stdio stream, so code that writes straight to the
  // descriptor is redirected too.
  explicit StderrToFile(const std::string& path) {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  ~StderrToFile() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
};

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Returns the lines without their newlines: "a\n\nb\n" gives "a", "" and "b", and empty input
// gives no lines. An unterminated tail fails the test and is left out.
std::vector<std::string> split_lines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    EXPECT_NE(nl, std::string::npos) << "the output does not end with a newline";
    if (nl == std::string::npos) break;
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// MM-DD HH:MM:SS.mmm, PID and TID right-aligned in five columns, the priority
// letter, tag, text.
const std::regex kLine(
    R"(^(\d\d-\d\d \d\d:\d\d):\d\d\.\d{3} ( *\d+) ( *\d+) ([A-Z?]) ([^:]*): (.*)$)");

// The fields of one line as kLine captures them. pid and tid keep their leading blanks, so the
// column width can be checked before trimmed() removes them.
struct Parsed {
  std::string minute;  // MM-DD HH:MM
  std::string pid, tid;
  char letter;
  std::string tag, text;
};

// A line ending in "  1234  1240 E libtarvex: check: x" gives pid " 1234", tid " 1240", letter E,
// tag "libtarvex" and text "check: x", since the tag stops at the first colon. Without a match of
// the whole line, out is left as it was.
bool parse(const std::string& line, Parsed& out) {
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return false;
  out = {m[1], m[2], m[3], m[4].str()[0], m[5], m[6]};
  return true;
}

// For blanks alone find_first_not_of gives npos and substr throws; the pid and tid groups of kLine
// hold at least one digit.
std::string trimmed(const std::string& s) {
  return s.substr(s.find_first_not_of(' '));
}

// Local time in the form of kLine's first group. A test takes it before and after logging and
// accepts either value, so a minute that rolls over does no harm.
std::string minute_now() {
  time_t t = time(nullptr);
  tm local;
  localtime_r(&t, &local);
  char buf[32];
  strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
  return buf;
}

long gettid_now() {
  return static_cast<long>(syscall(SYS_gettid));
}

TEST(HostLogTest, Line_HasThreadtimeShapeWithPriorityLetterAndPrintfText) {
  TempDir dir;
  const std::string path = dir.file("stderr");
  struct Case {
    int prio;
    char letter;
  };
  const Case cases[] = {{2, 'V'}, {3, 'D'}, {4, 'I'}, {5, 'W'}, {6, 'E'}, {7, 'F'}};
  const std::string before = minute_now();
  {
    StderrToFile redirect(path);
    for (const Case& c : cases)
      __android_log_print(c.prio, "libtarvex", "%s: prio %d\n", "check", c.prio);
    __android_log_print(6, "libtarvex", "%s: %d writable\n", "wait_events", 7);
    __android_log_print(6, "libtarvex", "%s: file %s unexpected event %#x [%d(%s)]\n", "process",
                        "/dev/ttyS1", 16, 5, "Input/output error");
    // 4000000000 is above the largest 32-bit signed value, 2147483647; formatted as signed it
    // would come out as -294967296.
    __android_log_print(6, "libtarvex", "%s: %s rate: %u bytes/s\n", "rate_stat", "/dev/x",
                        4000000000u);
    __android_log_print(6, "libtarvex", "no newline given");
  }
  const std::string after = minute_now();
  std::vector<std::string> lines = split_lines(read_whole(path));
  const std::vector<std::string> texts = {
      "check: prio 2",
      "check: prio 3",
      "check: prio 4",
      "check: prio 5",
      "check: prio 6",
      "check: prio 7",
      "wait_events: 7 writable",
      "process: file /dev/ttyS1 unexpected event 0x10 [5(Input/output error)]",
      "rate_stat: /dev/x rate: 4000000000 bytes/s",
      "no newline given",
  };
  ASSERT_EQ(lines.size(), texts.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    Parsed p;
    ASSERT_TRUE(parse(lines[i], p));
    EXPECT_TRUE(p.minute == before || p.minute == after);
    // At least five, not exactly five: an id with more digits widens its column instead of being
    // cut.
    EXPECT_GE(p.pid.size(), 5u);
    EXPECT_GE(p.tid.size(), 5u);
    EXPECT_EQ(trimmed(p.pid), std::to_string(getpid()));
    EXPECT_EQ(trimmed(p.tid), std::to_string(gettid_now()));
    EXPECT_EQ(p.letter, i < 6 ? cases[i].letter : 'E');
    EXPECT_EQ(p.tag, "libtarvex");
    EXPECT_EQ(p.text, texts[i]);
  }
}

TEST(HostLogTest, ManyThreadsAtOnce_EachCallIsOneWholeLineInCallOrderPerThread) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 200;
  TempDir dir;
  const std::string path = dir.file("stderr");
  std::vector<long> tids(kThreads);
  {
    StderrToFile redirect(path);
    // Start gate: the threads spin until all eight have arrived, so that their calls overlap
    // instead of following one another.
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        tids[t] = gettid_now();
        ++ready;
        while (ready < kThreads) std::this_thread::yield();
        for (int i = 0; i < kLinesEach; ++i) {
          // Some lines are longer than the stand-in's first buffer and than
          // PIPE_BUF, so they cannot be written whole by chance.
          const size_t fill = (i % 10 == 0) ? 6000 : static_cast<size_t>(i % 97);
          const std::string body(fill, static_cast<char>('a' + t));
          __android_log_print(6, "libtarvex", "%s: t%d #%d %s\n", "stress", t, i, body.c_str());
        }
      });
    }
    for (auto& th : threads) th.join();
  }
  std::vector<std::string> lines = split_lines(read_whole(path));
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLinesEach));
  std::map<std::string, int> next;  // per thread id: the next sequence number
  // Tied to kThreads being 8: a single digit for the thread and the letters a to h for its filler.
  const std::regex body(R"(^stress: t(\d) #(\d+) ([a-h]*)$)");
  for (const std::string& line : lines) {
    Parsed p;
    ASSERT_TRUE(parse(line, p)) << line.substr(0, 200);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(p.text, m, body)) << p.text.substr(0, 200);
    const int t = std::stoi(m[1]);
    const int i = std::stoi(m[2]);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(trimmed(p.tid), std::to_string(tids[t]));
    // A thread's entry starts at 0, so its numbers must run 0, 1, 2 and so on; together with the
    // total of 1600, a lost or repeated line is noticed.
    EXPECT_EQ(i, next[m[1]]++) << "lines of one thread out of order";
    // The writer's formula again, to be changed together with it. Message 197 of thread 2 has 197
    // % 97 = 3 letters, "ccc"; message 190 has 6000.
    const size_t fill = (i % 10 == 0) ? 6000 : static_cast<size_t>(i % 97);
    EXPECT_EQ(m[3].str(), std::string(fill, static_cast<char>('a' + t)));
  }
}

// prios, tags and texts are parallel: one index is one call, for the first four calls; calls
// counts the later ones as well.
struct SinkState {
  int calls = 0;  // plain counter: the stand-in must serialise the sink calls
  std::vector<int> prios;
  std::vector<std::string> tags, texts;
};

void sink(int prio, const char* tag, const char* text, void* context) {
  auto* s = static_cast<SinkState*>(context);
  ++s->calls;
  if (s->prios.size() < 4) {
    s->prios.push_back(prio);
    s->tags.push_back(tag);
    s->texts.push_back(text);
  }
}

TEST(HostLogTest, Sink_ReceivesPriorityTagAndExactTextInsteadOfStderr) {
  TempDir dir;
  const std::string path = dir.file("stderr");
  SinkState state;
  {
    StderrToFile redirect(path);
    tarvex_host_log_set_sink(sink, &state);
    __android_log_print(6, "libtarvex", "%s: open %s failed %d [%d(%s)]\n", "write_file", "/x", 2,
                        2, "No such file or directory");
    __android_log_print(4, "other", "%s", "no newline");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([] {
        for (int i = 0; i < 500; ++i) __android_log_print(6, "libtarvex", "%s: %d\n", "many", i);
      });
    }
    // Joined before the sink is removed: a line logged afterwards would go to the file and spoil
    // both counts.
    for (auto& th : threads) th.join();
    tarvex_host_log_set_sink(nullptr, nullptr);
    __android_log_print(6, "libtarvex", "%s: back\n", "stderr");
  }
  EXPECT_EQ(state.calls, 2 + 4 * 500);
  ASSERT_GE(state.texts.size(), 2u);
  // Entries 0 and 1 are certain because those calls came before the threads started; 2 and 3 may
  // come from any of the four.
  EXPECT_EQ(state.prios[0], 6);
  EXPECT_EQ(state.tags[0], "libtarvex");
  EXPECT_EQ(state.texts[0], "write_file: open /x failed 2 [2(No such file or directory)]\n");
  EXPECT_EQ(state.prios[1], 4);
  EXPECT_EQ(state.tags[1], "other");
  EXPECT_EQ(state.texts[1], "no newline");  // the sink gets the text as formatted
  std::vector<std::string> lines = split_lines(read_whole(path));
  ASSERT_EQ(lines.size(), 1u);  // only the line after the sink was removed
  Parsed p;
  ASSERT_TRUE(parse(lines[0], p));
  EXPECT_EQ(p.text, "stderr: back");
}

// A sink that logs a line of its own for every line it gets, and that hands
// over to the plain sink above when it gets "switch".
struct ReentrantSink {
  std::vector<std::string> texts;
  // Borrowed; it becomes the context of sink() after the switch, so it must outlive the logging.
  SinkState* next;
};

// Runs inside a log call and logs again. The nested line is expected on standard error and not
// back here, where it would recurse without end. Its format has no newline because text brings
// one.
void reentrant_sink(int, const char*, const char* text, void* context) {
  auto* s = static_cast<ReentrantSink*>(context);
  s->texts.push_back(text);
  __android_log_print(6, "libtarvex", "%s: nested in %s", "sink", text);
  // The change takes effect with the next call: "switch" has already been stored here, and "after"
  // goes to next.
  if (std::string(text) == "switch\n") tarvex_host_log_set_sink(sink, s->next);
}

TEST(HostLogTest, SinkThatLogsOrChangesTheSink_DoesNotDeadlock_NestedLinesGoToStderr) {
  TempDir dir;
  const std::string path = dir.file("stderr");
  SinkState next;
  ReentrantSink first{{}, &next};
  {
    StderrToFile redirect(path);
    // A future can be waited for with a time limit, which join() cannot; a deadlock therefore
    // becomes a failure and not a hang.
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    std::thread logger([&] {
      tarvex_host_log_set_sink(reentrant_sink, &first);
      __android_log_print(6, "libtarvex", "first\n");
      __android_log_print(6, "libtarvex", "switch\n");
      __android_log_print(6, "libtarvex", "after\n");
      tarvex_host_log_set_sink(nullptr, nullptr);
      done.set_value();
    });
    if (finished.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // The logging thread holds the stand-in's lock for ever; nothing else of
      // this program could log again.
      std::printf("the re-entered sink deadlocked\n");
      // _exit flushes no stdio buffers and runs no destructors, so the message is pushed out by
      // hand. A normal return would destroy a joinable thread, which calls std::terminate.
      std::fflush(stdout);
      _exit(1);
    }
    logger.join();
  }
  EXPECT_EQ(first.texts, (std::vector<std::string>{"first\n", "switch\n"}));
  ASSERT_EQ(next.texts, std::vector<std::string>{"after\n"});
  std::vector<std::string> lines = split_lines(read_whole(path));
  ASSERT_EQ(lines.size(), 2u);
  const char* nested[] = {"sink: nested in first", "sink: nested in switch"};
  for (size_t i = 0; i < lines.size(); ++i) {
    Parsed p;
    ASSERT_TRUE(parse(lines[i], p)) << lines[i];
    EXPECT_EQ(p.text, nested[i]);
  }
}

TEST(HostLogTest, StderrAPipeNobodyReads_NeverBlocksTheCaller_DropsAndCountsAndSaysSo) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
  const unsigned long long dropped_before = tarvex_host_log_dropped();
  // 4000 lines of about 140 bytes: far more than the pipe holds (64 KiB).
  const std::string body(100, 'x');
  // The destructor of this future waits for the task, so a blocked logger has to be released
  // before the test can leave; the branch below does that by draining.
  auto logger = std::async(std::launch::async, [&] {
    for (int i = 0; i < 4000; ++i)
      __android_log_print(6, "libtarvex", "flood %d %s\n", i, body.c_str());
  });
  bool returned = logger.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!returned) {
    // Unblock the logger before failing: drain the pipe until it returns.
    char chunk[65536];
    // Non-blocking, so the inner loop ends once the pipe is empty and the outer one looks at the
    // logger again.
    fcntl(p[0], F_SETFL, O_NONBLOCK);
    while (logger.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      while (::read(p[0], chunk, sizeof chunk) > 0) {
      }
    }
  }
  const unsigned long long dropped = tarvex_host_log_dropped() - dropped_before;
  // Empty the pipe: the lines that got in are whole, in order.
  fcntl(p[0], F_SETFL, O_NONBLOCK);
  std::string got;
  char chunk[65536];
  ssize_t n;
  while ((n = ::read(p[0], chunk, sizeof chunk)) > 0) got.append(chunk, static_cast<size_t>(n));
  // The pipe has room again, so this call is the one that must report the loss, ahead of its own
  // line.
  __android_log_print(6, "libtarvex", "after %s\n", "the drain");
  std::string after;
  while ((n = ::read(p[0], chunk, sizeof chunk)) > 0) after.append(chunk, static_cast<size_t>(n));
  // Standard error is restored and the pipe closed before the assertions, because a failing ASSERT
  // returns at once.
  dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(returned) << "the caller blocked on a full standard error";
  std::vector<std::string> lines = split_lines(got);
  // 64 KiB hold about 468 lines of 140 bytes, so 100 leaves a wide margin.
  EXPECT_GT(lines.size(), 100u);
  // A line must be either in the pipe or in the count, not in both and not in neither.
  EXPECT_EQ(lines.size() + dropped, 4000u);
  int last = -1;
  for (const std::string& line : lines) {
    Parsed parsed;
    ASSERT_TRUE(parse(line, parsed)) << line;
    int i = -1;
    ASSERT_EQ(sscanf(parsed.text.c_str(), "flood %d", &i), 1) << line;
    // Greater, not last + 1: dropped lines leave gaps, but what got in keeps its order.
    EXPECT_GT(i, last);
    EXPECT_EQ(parsed.text, "flood " + std::to_string(i) + " " + body);
    last = i;
  }
  // The first line after the drain is the count of what was lost.
  std::vector<std::string> next = split_lines(after);
  ASSERT_EQ(next.size(), 2u);
  Parsed notice, line;
  ASSERT_TRUE(parse(next[0], notice));
  EXPECT_EQ(notice.letter, 'W');
  EXPECT_EQ(notice.text, std::to_string(dropped) + " lines dropped: standard error was full");
  ASSERT_TRUE(parse(next[1], line));
  EXPECT_EQ(line.text, "after the drain");
}

TEST(HostLogTest, StderrAPipeWhoseReaderHasGone_DropsTheLineAndRaisesNoSigpipe) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask);  // a SIGPIPE stays pending
  const unsigned long long dropped_before = tarvex_host_log_dropped();
  __android_log_print(6, "libtarvex", "to nobody\n");
  const unsigned long long dropped = tarvex_host_log_dropped() - dropped_before;
  sigset_t pending;
  sigpending(&pending);
  const bool raised = sigismember(&pending, SIGPIPE) == 1;
  if (raised) {
    int signo;
    // Takes the pending signal away before the old mask returns; otherwise unblocking would
    // deliver it, and its default action ends the program.
    sigwait(&pipe_only, &signo);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(p[1]);
  EXPECT_FALSE(raised);
  EXPECT_EQ(dropped, 1u);
}

TEST(HostLogTest, StderrATerminalNobodyReads_NeverBlocksTheCaller) {
  // A pseudo-terminal whose master side is never read fills up as a pipe
  // does; lines longer than the room left must not stall the caller either.
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = ::open(ptsname(master), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(slave, 0);
  fflush(stderr);
  int saved = dup(STDERR_FILENO);
  ASSERT_EQ(dup2(slave, STDERR_FILENO), STDERR_FILENO);
  const unsigned long long dropped_before = tarvex_host_log_dropped();
  // 100 lines of 3000 bytes are some 300 KB, meant to overfill the terminal's buffer so that the
  // drop count below rises.
  const std::string body(3000, 'x');
  auto logger = std::async(std::launch::async, [&] {
    for (int i = 0; i < 100; ++i)
      __android_log_print(6, "libtarvex", "long %d %s", i, body.c_str());
  });
  bool returned = logger.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  fcntl(master, F_SETFL, O_NONBLOCK);
  char chunk[65536];
  // Does nothing if the logger has returned; otherwise draining the master frees it, so that the
  // future's destructor does not hang.
  while (logger.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    while (::read(master, chunk, sizeof chunk) > 0) {
    }
  }
  const unsigned long long dropped = tarvex_host_log_dropped() - dropped_before;
  dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(slave);
  ::close(master);
  EXPECT_TRUE(returned) << "the caller blocked on a full terminal";
  EXPECT_GT(dropped, 0u);
}

}  // namespace
