// SPDX-License-Identifier: Apache-2.0
#include <tarvex/fd_utils.h>
#include <tarvex/multiplexer.h>

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fds.h"
#include "log_capture.h"
#include "sigpipe_watch.h"
#include "sys_fault.h"

// The Android log may change errno (the library reads errno before each call
// and must not rely on it afterwards). This program's own __android_log_print
// takes the place of the host stand-in for the library code linked into it,
// hands each line on to the stand-in (so LogCapture still sees it) and then
// changes errno, so every test here checks results under such a log.
constexpr int kErrnoAfterLog = EDOM;

extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                                          const char* fmt, ...) {
  using LogPrint = int (*)(int, const char*, const char*, ...);
  // RTLD_NEXT finds the definition that comes after this program in the symbol search order. The
  // static keeps the result, so the lookup is done on the first log line and reused afterwards.
  static LogPrint next = reinterpret_cast<LogPrint>(dlsym(RTLD_NEXT, "__android_log_print"));
  char text[1024];
  va_list args;
  va_start(args, fmt);
  // Formats into a fixed buffer; a longer line is cut to 1023 characters and its terminator. The
  // finished text must then go on through "%s", because a percent sign in it, for instance from a
  // path, would otherwise be read as a new conversion.
  vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  int result = next != nullptr ? next(prio, tag, "%s", text) : -1;
  // This has to be the last step: forwarding the line may set errno itself, and the tests rely on
  // the value that the library finds when the log call returns.
  errno = kErrnoAfterLog;
  return result;
}

namespace {

using tarvex::test::LogCapture;
using tarvex::test::open_fd_count;
using tarvex::test::Pipe;
using tarvex::test::ScopedCall;
using tarvex::test::SocketPair;
using tarvex::test::TempDir;
using tarvex::test::with_errno;

// The amount the copy functions are expected to ask of a read. Test sizes are built from it, so
// that copies end just on, before or after a block boundary.
constexpr size_t kBlock = 32768;

std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_whole(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Uses lstat, so a symbolic link counts as existing even when its target does not. A failing lstat
// for whatever reason reads as absent.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Bytes that differ from block to block and from one seed to another, so that
// a block copied twice or from the wrong file shows.
std::string pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  // The multiplier is odd, so different seeds give different start values even after the product
  // wraps at 32 bits. Seed 0 is usable too and starts from 1.
  unsigned x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; ++i) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state. The low bits of such a generator repeat after a few steps,
    // while the lowest bit taken here repeats after 131072 steps, which is four blocks.
    s[i] = static_cast<char>(x >> 16);
  }
  return s;
}

// Records the sizes the library asks read(2) for and write(2) to write.
std::vector<size_t> g_read_requests;
// Runs parallel to g_read_requests: entry i is what the i-th read returned, so the writes can be
// compared with it afterwards.
std::vector<ssize_t> g_read_results;
// These records are globals because the replaced calls are plain function pointers, which cannot
// carry captured state. A test has to clear what it uses first, and there is no lock, so the
// recording functions belong in tests with one thread.
std::vector<size_t> g_write_requests;
int g_write_calls = 0;

// Passes the call through unchanged and notes the request before it and the result after it. The
// end of input is recorded as well, as a result of 0.
ssize_t recording_read(int fd, void* buf, size_t count) {
  g_read_requests.push_back(count);
  ssize_t n = ::read(fd, buf, count);
  g_read_results.push_back(n);
  return n;
}

ssize_t recording_write(int fd, const void* buf, size_t count) {
  g_write_requests.push_back(count);
  return ::write(fd, buf, count);
}

// ---------------------------------------------------------------- flags

TEST(SetNonblockTest, NonblockThenBlocking_RestoresEveryStatusFlag) {
  TempDir dir;
  Pipe pipe;
  SocketPair pair;
  // An append-mode file carries a status flag besides O_NONBLOCK. An implementation that set the
  // flags to O_NONBLOCK alone, or to 0, would lose O_APPEND and fail on this descriptor.
  int append_fd = ::open(dir.file("a").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(append_fd, 0);
  struct Case {
    const char* name;
    int fd;
  };
  const Case cases[] = {
      {"pipe read end", pipe.r},
      {"pipe write end", pipe.w},
      {"stream socket", pair.a},
      {"file opened with O_APPEND", append_fd},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = fcntl(c.fd, F_GETFL);
    // The descriptor must start out blocking; otherwise `before | O_NONBLOCK` equals `before` and
    // the comparisons below could not tell the two functions apart.
    ASSERT_EQ(before & O_NONBLOCK, 0);

    ASSERT_EQ(set_nonblock(c.fd), 0);
    // Compares the whole flag word and not just one bit, so a lost or added flag of another kind
    // shows as well.
    EXPECT_EQ(fcntl(c.fd, F_GETFL), before | O_NONBLOCK);
    // A second call with the flag already set changes nothing.
    ASSERT_EQ(set_nonblock(c.fd), 0);
    EXPECT_EQ(fcntl(c.fd, F_GETFL), before | O_NONBLOCK);

    ASSERT_EQ(set_blocking(c.fd), 0);
    EXPECT_EQ(fcntl(c.fd, F_GETFL), before);
    ASSERT_EQ(set_blocking(c.fd), 0);
    EXPECT_EQ(fcntl(c.fd, F_GETFL), before);
  }
  ::close(append_fd);
}

TEST(SetNonblockTest, ClosedDescriptor_BothReturnMinusOneWithEbadf) {
  // Opening and closing yields a number that was valid a moment ago. No descriptor may be opened
  // between the close and the last check, because the kernel hands out the lowest free number and
  // could reuse this one.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // errno is reset before each of the two calls, so the EBADF left by the first cannot satisfy the
  // check on the second.
  errno = 0;
  EXPECT_EQ(set_nonblock(fd), -1);
  EXPECT_EQ(errno, EBADF);
  errno = 0;
  EXPECT_EQ(set_blocking(fd), -1);
  EXPECT_EQ(errno, EBADF);
}

TEST(SetNonblockTest, FailingSetfl_ReturnsMinusOneWithItsErrno) {
  Pipe pipe;
  ScopedCall fail(
      &tarvex::sys::Calls::fcntl, +[](int fd, int cmd, long arg) -> int {
        // Lets the reading of the flags through and fails just the setting of them, so the error
        // has to come from the second of the two steps. The unary plus turns the lambda into the
        // plain function pointer that the table entry holds.
        if (cmd == F_SETFL) {
          errno = EPERM;
          return -1;
        }
        return ::fcntl(fd, cmd, arg);
      });
  errno = 0;
  EXPECT_EQ(set_nonblock(pipe.r), -1);
  EXPECT_EQ(errno, EPERM);
  // The test calls fcntl directly, past the replaced entry, so this shows the real state of the
  // pipe: the flag was not set.
  EXPECT_EQ(fcntl(pipe.r, F_GETFL) & O_NONBLOCK, 0);
}

// ----------------------------------------------------- write_file(int, ...)

TEST(WriteFileFdTest, ShortWrites_GoOnUntilEveryByteIsWritten) {
  TempDir dir;
  std::string path = dir.file("out");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  std::string data = pattern(1000, 1);
  g_write_requests.clear();
  {
    // Caps a write at 7 bytes. The 1000 bytes then need 143 writes: 142 of 7 bytes make 994, and
    // the last one carries 6.
    ScopedCall short_writes(
        &tarvex::sys::Calls::write, +[](int fd, const void* buf, size_t count) -> ssize_t {
          g_write_requests.push_back(count);
          return ::write(fd, buf, count < 7 ? count : 7);
        });
    EXPECT_EQ(write_file(fd, data.data(), data.size()), 0);
  }
  ::close(fd);
  EXPECT_EQ(read_whole(path), data);
  // Division rounded up: (1000 + 6) / 7 is 143. The assertion also stops the test before the loop
  // would report a long list of mismatches that follow from a wrong count.
  ASSERT_EQ(g_write_requests.size(), (data.size() + 6) / 7);
  // Every retry asks for exactly the rest.
  for (size_t i = 0; i < g_write_requests.size(); ++i) {
    // The requests run 1000, 993, 986 and so on down to 6 for i = 142. A retry that asked for the
    // full size again would read past the end of the data.
    EXPECT_EQ(g_write_requests[i], data.size() - 7 * i) << "write " << i;
  }
}

TEST(WriteFileFdTest, ZeroLength_ReturnsZeroWithoutCallingWrite) {
  Pipe pipe;
  g_write_requests.clear();
  // Recording the calls catches even a write of zero bytes, which would leave no trace in the
  // pipe.
  ScopedCall record(&tarvex::sys::Calls::write, &recording_write);
  EXPECT_EQ(write_file(pipe.w, "x", 0), 0);
  EXPECT_TRUE(g_write_requests.empty());
}

TEST(WriteFileFdTest, WriteAcceptingNothing_EndsWithMinusOneInsteadOfLooping) {
  Pipe pipe;
  g_write_calls = 0;
  // A write that returns 0 sets no errno of its own. write_file has to treat it as a failure after
  // the first call and supply EIO, since errno was 0 on entry.
  ScopedCall accepts_nothing(
      &tarvex::sys::Calls::write, +[](int, const void*, size_t) -> ssize_t {
        // Give up well past any sane retry count so a
        // looping implementation fails instead of hanging.
        return ++g_write_calls > 1000 ? -1 : 0;
      });
  errno = 0;
  EXPECT_EQ(write_file(pipe.w, "abc", 3), -1);
  EXPECT_EQ(g_write_calls, 1);
  EXPECT_EQ(errno, EIO);
}

TEST(WriteFileFdTest, FullNonblockingPipe_ReturnsMinusOneAtOnceWithEagain) {
  Pipe pipe;
  // Set directly with fcntl and not with set_nonblock, so that this test does not depend on the
  // function tested above.
  ASSERT_EQ(fcntl(pipe.w, F_SETFL, O_NONBLOCK), 0);
  int capacity = fcntl(pipe.w, F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // 100 bytes more than the pipe holds. The first write takes the capacity, and the retry for the
  // remaining 100 finds the pipe full and fails with EAGAIN, which write_file hands on without
  // waiting for a reader.
  std::string data = pattern(static_cast<size_t>(capacity) + 100, 2);
  errno = 0;
  EXPECT_EQ(write_file(pipe.w, data.data(), data.size()), -1);
  EXPECT_EQ(errno, EAGAIN);
  // The part that fitted stays written.
  std::string got(static_cast<size_t>(capacity), '\0');
  EXPECT_EQ(::read(pipe.r, got.data(), got.size()), capacity);
  EXPECT_EQ(got, data.substr(0, static_cast<size_t>(capacity)));
}

TEST(WriteFileFdTest, ToASocketWhosePeerHungUp_WriteFileAndCopyFileFailWithEpipeWithoutSigpipe) {
  // SIGPIPE keeps its default disposition (it would end this program); the
  // watch holds a raised one pending on this thread so that it is seen.
  ASSERT_TRUE(tarvex::test::sigpipe_is_default());
  TempDir dir;
  write_whole(dir.file("src"), "some bytes");
  int src = ::open(dir.file("src").c_str(), O_RDONLY);
  ASSERT_GE(src, 0);
  struct Case {
    const char* what;
    // A std::function, because the copy_file case captures the source descriptor; both functions
    // are thereby reduced to one call that takes the output descriptor.
    std::function<int(int)> call;
  };
  const Case cases[] = {
      {"write_file", [](int fd) { return write_file(fd, "reply", 5); }},
      {"copy_file", [src](int fd) { return copy_file(src, fd); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SocketPair pair;
    // With the other end closed, data sent on pair.a has nobody to reach. An ordinary write(2)
    // would then raise SIGPIPE as well as fail with EPIPE.
    tarvex::test::close_fd(pair.b);
    // copy_file starts at the current offset. Were the source at its end, the copy would find no
    // input, write nothing and return 0 without touching the socket.
    ASSERT_EQ(lseek(src, 0, SEEK_SET), 0);
    // Created after the setup and anew for each case, so it covers the tested call and a signal
    // from one case is not charged to the next.
    tarvex::test::SigpipeWatch watch;
    errno = 0;
    EXPECT_EQ(c.call(pair.a), -1);
    EXPECT_EQ(errno, EPIPE);
    EXPECT_FALSE(watch.raised());
  }
  ::close(src);
  EXPECT_TRUE(tarvex::test::sigpipe_is_default());
}

// --------------------------------------------------- write_file(path, ...)

TEST(WriteFilePathTest, MissingPath_LogsTheOpenFailureAndCreatesNoFile) {
  TempDir dir;
  std::string path = dir.file("missing");
  // Counting the open descriptors before and after shows a leak without knowing which number the
  // library was given. The pattern returns in the failure tests below.
  int fds = open_fd_count();
  LogCapture log;
  errno = 0;
  EXPECT_EQ(write_file(path.c_str(), "abc", 3), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_FALSE(exists(path));
  EXPECT_EQ(open_fd_count(), fds);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_EQ(log.lines()[0].prio, 6);
  EXPECT_EQ(log.lines()[0].tag, "libtarvex");
  // The error number appears in the message text itself, so the library must have read errno
  // before it called the log, which changes it.
  EXPECT_EQ(log.texts()[0],
            with_errno("write_file: open " + path + " failed " + std::to_string(ENOENT), ENOENT));
}

TEST(WriteFilePathTest, ExistingFile_IsOverwrittenFromTheStartAndKeepsItsTail) {
  TempDir dir;
  std::string path = dir.file("f");
  struct Case {
    const char* name;
    std::string old_content;
    std::string data;
    std::string expected;
  };
  // The path form opens an existing file without truncating it. The new bytes replace the front,
  // and whatever lies beyond them stays: 3 bytes over a file of 10 leave the last 7.
  const Case cases[] = {
      {"zero length leaves the file alone", "0123456789", "", "0123456789"},
      {"shorter write keeps the old tail", "0123456789", "abc", "abc3456789"},
      {"same length replaces all", "0123", "wxyz", "wxyz"},
      {"longer write extends the file", "01", "abcdef", "abcdef"},
      {"empty file", "", "abc", "abc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // write_whole truncates, so a case starts from exactly its old content and not from the result
    // of the previous one.
    write_whole(path, c.old_content);
    int fds = open_fd_count();
    LogCapture log;
    EXPECT_EQ(write_file(path.c_str(), c.data.data(), c.data.size()), 0);
    EXPECT_EQ(read_whole(path), c.expected);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(log.lines().empty());
  }
}

TEST(WriteFilePathTest, FailedWrite_ClosesTheFileKeepsErrnoAndLogsNothing) {
  TempDir dir;
  std::string path = dir.file("f");
  write_whole(path, "0123456789");
  int fds = open_fd_count();
  LogCapture log;
  {
    // Opening succeeds here and the write fails, which is the case without a log line: the caller
    // learns the cause from errno alone. That value must also survive the close that follows.
    ScopedCall fail(
        &tarvex::sys::Calls::write, +[](int, const void*, size_t) -> ssize_t {
          errno = ENOSPC;
          return -1;
        });
    errno = 0;
    EXPECT_EQ(write_file(path.c_str(), "abc", 3), -1);
    EXPECT_EQ(errno, ENOSPC);
  }
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(log.lines().empty());
  // The old content is intact because the replaced write stored nothing and the open did not
  // truncate.
  EXPECT_EQ(read_whole(path), "0123456789");
}

// ------------------------------------------------------- copy_file(int, int)

TEST(CopyFileFdTest, CopiesUntilEndOfInputAndLeavesBothDescriptorsOpen) {
  TempDir dir;
  std::string src_path = dir.file("src");
  std::string dst_path = dir.file("dst");
  // 65541 bytes: two full blocks and a tail of 5, so the copy has to loop and also handle a last
  // block that is not full.
  std::string data = pattern(2 * kBlock + 5, 3);
  // The four bytes in front of the data are skipped by the seek below. A copy that rewound its
  // source would bring "skip" into the output, and one that rewound or truncated its destination
  // would damage "head".
  write_whole(src_path, "skip" + data);
  int src = ::open(src_path.c_str(), O_RDONLY);
  int dst = ::open(dst_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(src, 0);
  ASSERT_GE(dst, 0);
  ASSERT_EQ(::write(dst, "head", 4), 4);
  ASSERT_EQ(lseek(src, 4, SEEK_SET), 4);

  EXPECT_EQ(copy_file(src, dst), 0);
  // Both continue from and end at their own offsets.
  EXPECT_EQ(lseek(src, 0, SEEK_CUR), static_cast<off_t>(data.size() + 4));
  EXPECT_EQ(lseek(dst, 0, SEEK_CUR), static_cast<off_t>(data.size() + 4));
  // F_GETFD gives -1 for a closed descriptor and 0 for an open one without close-on-exec, so 0
  // shows that the descriptor is open and its flags are unchanged.
  EXPECT_EQ(fcntl(src, F_GETFD), 0);
  EXPECT_EQ(fcntl(dst, F_GETFD), 0);
  ::close(src);
  ::close(dst);
  EXPECT_EQ(read_whole(dst_path), "head" + data);
}

TEST(CopyFileFdTest, ShortWrite_FailsWithoutRetryingTheRestOfTheBlock) {
  TempDir dir;
  std::string dst_path = dir.file("dst");
  Pipe pipe;
  ASSERT_EQ(::write(pipe.w, "0123456789", 10), 10);
  ::close(pipe.w);
  // The number is given up together with the descriptor. The file opened next may well receive the
  // same number, and a second close through `pipe` would then hit that file.
  pipe.w = -1;
  int dst = ::open(dst_path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(dst, 0);
  g_write_calls = 0;
  {
    // Writes half of what is asked: the block of 10 bytes read from the pipe becomes a write of 5.
    // This differs from write_file, which goes on after a short write; copy_file treats it as the
    // end of the copy.
    ScopedCall short_write(
        &tarvex::sys::Calls::write, +[](int fd, const void* buf, size_t count) -> ssize_t {
          ++g_write_calls;
          return ::write(fd, buf, count / 2);
        });
    EXPECT_EQ(copy_file(pipe.r, dst), -1);
  }
  ::close(dst);
  EXPECT_EQ(g_write_calls, 1);
  // The 5 bytes already written stay in the destination, so a failed copy can leave a partial file
  // behind.
  EXPECT_EQ(read_whole(dst_path), "01234");
}

// For a request of 3 bytes this writes 1, since the division rounds down. That is short but not
// zero, and errno is left as it was.
ssize_t half_write(int fd, const void* buf, size_t n) {
  return ::write(fd, buf, n / 2);  // the copies here write 3 bytes
}

TEST(CopyFileFdTest, FailedReadOrWrite_ReturnsMinusOneWithThatErrno) {
  TempDir dir;
  Pipe pipe;
  int dst = ::open(dir.file("dst").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(dst, 0);

  // A directory opens for reading but fails at read(2).
  int src_dir = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(src_dir, 0);
  errno = 0;
  EXPECT_EQ(copy_file(src_dir, dst), -1);
  EXPECT_EQ(errno, EISDIR);
  ::close(src_dir);

  // The read end of a pipe cannot be written.
  ASSERT_EQ(::write(pipe.w, "abc", 3), 3);
  errno = 0;
  // The read succeeds and takes the 3 bytes out of the pipe before the write fails, so the next
  // part has to put new ones in. The write end remains open, and a copy that went on to a second
  // read would block.
  EXPECT_EQ(copy_file(pipe.r, pipe.r), -1);
  EXPECT_EQ(errno, EBADF);

  // A short write (a disk filling up) fails the copy; its cause is unknown,
  // and the caller reads EIO rather than whatever errno held before.
  {
    ASSERT_EQ(::write(pipe.w, "abc", 3), 3);
    ScopedCall seam(&tarvex::sys::Calls::write, &half_write);
    // A stale value is planted on purpose. The short write does not change it, so EIO can only
    // come from copy_file itself.
    errno = ENOENT;
    EXPECT_EQ(copy_file(pipe.r, dst), -1);
    EXPECT_EQ(errno, EIO);
  }
  ::close(dst);
}

// ------------------------------------------------- copy_file(path, path)

TEST(CopyFilePathTest, ProducesAnIdenticalFileReadAndWrittenInBlocksOfAtMost32768) {
  TempDir dir;
  std::string src_path = dir.file("src");
  std::string dst_path = dir.file("dst");
  struct Case {
    const char* name;
    size_t size;
    const char* old_dst;  // null: the destination does not exist
  };
  const Case cases[] = {
      {"empty source creates the destination", 0, nullptr},
      {"empty source truncates the destination", 0, "old contents"},
      {"one byte", 1, nullptr},
      {"exactly one block", kBlock, nullptr},
      {"several blocks and a tail over a longer file", 3 * kBlock + 123,
       "a destination that is longer than nothing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string data = pattern(c.size, static_cast<unsigned>(c.size));
    write_whole(src_path, data);
    ::unlink(dst_path.c_str());
    // The old content is longer than the largest source, 163840 bytes and more against 98427.
    // Without truncation its tail would show in both the comparison and the size.
    if (c.old_dst != nullptr) write_whole(dst_path, std::string(5 * kBlock, 'z') + c.old_dst);
    int fds = open_fd_count();
    g_read_requests.clear();
    g_read_results.clear();
    g_write_requests.clear();
    {
      // Both recorders are in place for the copy alone, after the vectors were cleared, so the
      // counts below belong to this case.
      ScopedCall record_read(&tarvex::sys::Calls::read, &recording_read);
      ScopedCall record_write(&tarvex::sys::Calls::write, &recording_write);
      EXPECT_EQ(copy_file(src_path.c_str(), dst_path.c_str()), 0);
    }
    EXPECT_EQ(open_fd_count(), fds);
    ASSERT_TRUE(exists(dst_path));
    // Compared with == inside EXPECT_TRUE, so a mismatch prints the short message and not two
    // strings of up to 98427 bytes.
    EXPECT_TRUE(read_whole(dst_path) == data) << "destination differs from the source";
    struct stat st;
    ASSERT_EQ(stat(dst_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(c.size));

    // One read per block plus the read that finds the end, each asking for a
    // whole block; each write hands on exactly what its read returned.
    ASSERT_EQ(g_read_requests.size(), (c.size + kBlock - 1) / kBlock + 1);
    for (size_t r : g_read_requests) EXPECT_EQ(r, kBlock);
    // The final read returned 0 and has no write. The largest case, 98427 bytes, takes 5 reads and
    // 4 writes; the empty one takes a single read and no write.
    ASSERT_EQ(g_write_requests.size(), g_read_results.size() - 1);
    for (size_t i = 0; i < g_write_requests.size(); ++i) {
      EXPECT_EQ(static_cast<ssize_t>(g_write_requests[i]), g_read_results[i]);
    }
  }
}

TEST(CopyFilePathTest, NewDestinationGetsMode0644UnderTheUmask) {
  TempDir dir;
  std::string src_path = dir.file("src");
  std::string dst_path = dir.file("dst");
  write_whole(src_path, "x");
  // The umask belongs to the whole process, so it is set to a known value just around the call and
  // put back before the checks, which could end the test early.
  mode_t old_mask = umask(022);
  EXPECT_EQ(copy_file(src_path.c_str(), dst_path.c_str()), 0);
  umask(old_mask);
  struct stat st;
  ASSERT_EQ(stat(dst_path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and keeps the permissions together with the
  // set-id and sticky bits, which must be clear.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(CopyFilePathTest, MissingSource_LogsTheSourceLineAndLeavesTheDestinationAlone) {
  TempDir dir;
  std::string src_path = dir.file("missing");
  std::string dst_path = dir.file("dst");
  struct Case {
    const char* name;
    bool dst_exists;
  };
  // The source has to be opened before the destination. In the other order, the failure would
  // leave a new empty file in the first case and an emptied one in the second.
  for (const Case& c : {Case{"destination absent", false}, Case{"destination present", true}}) {
    SCOPED_TRACE(c.name);
    ::unlink(dst_path.c_str());
    if (c.dst_exists) write_whole(dst_path, "keep me");
    int fds = open_fd_count();
    LogCapture log;
    errno = 0;
    EXPECT_EQ(copy_file(src_path.c_str(), dst_path.c_str()), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(exists(dst_path), c.dst_exists);
    if (c.dst_exists) {
      EXPECT_EQ(read_whole(dst_path), "keep me");
    }
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].prio, 6);
    EXPECT_EQ(log.lines()[0].tag, "libtarvex");
    EXPECT_EQ(log.texts()[0],
              with_errno("copy_file: open source file " + src_path + " failed", ENOENT));
  }
}

TEST(CopyFilePathTest, UnwritableDestination_LogsTheDestLineAndClosesTheSource) {
  TempDir dir;
  std::string src_path = dir.file("src");
  write_whole(src_path, "data");
  // A directory exists but cannot be opened for writing, which gives a second cause of failure
  // besides the missing parent folder.
  ASSERT_EQ(mkdir(dir.file("subdir").c_str(), 0700), 0);
  struct Case {
    const char* name;
    std::string dst_path;
    int err;
  };
  const Case cases[] = {
      {"directory missing", dir.file("no/such/dir"), ENOENT},
      {"destination is a directory", dir.file("subdir"), EISDIR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds = open_fd_count();
    LogCapture log;
    errno = 0;
    EXPECT_EQ(copy_file(src_path.c_str(), c.dst_path.c_str()), -1);
    EXPECT_EQ(errno, c.err);
    // The source is already open when the destination fails. An equal count shows that it was
    // closed, and the errno check that neither this close nor the log line replaced the cause.
    EXPECT_EQ(open_fd_count(), fds);
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.texts()[0],
              with_errno("copy_file: open dest file " + c.dst_path + " failed", c.err));
  }
}

TEST(FdUtilsLogTest, LogOfThisProgram_ChangesErrnoForTheLibrarysOwnLines) {
  // The failure tests above check errno after a logged open failure; they show
  // that the library keeps the open's errno only if its lines reach a log that
  // changes errno.
  TempDir dir;
  std::string missing = dir.file("missing");
  LogCapture log;
  errno = 0;
  // Calls the log by its plain name, which reaches the definition at the top of the file. The
  // check on errno proves that this one is in use.
  __android_log_print(6, "libtarvex", "%s", "probe\n");
  EXPECT_EQ(errno, kErrnoAfterLog);
  // The probe was captured like any other line; dropping it leaves just the library's line for the
  // comparison below.
  log.clear();
  EXPECT_EQ(write_file(missing.c_str(), "abc", 3), -1);
  EXPECT_EQ(log.texts(),
            (std::vector<std::string>{with_errno(
                "write_file: open " + missing + " failed " + std::to_string(ENOENT), ENOENT)}));
}

TEST(CopyFilePathTest, FailedRead_ReturnsMinusOneClosesBothAndLogsNothing) {
  TempDir dir;
  std::string dst_path = dir.file("dst");
  int fds = open_fd_count();
  LogCapture log;
  // A directory opens read-only but fails at read(2).
  errno = 0;
  EXPECT_EQ(copy_file(dir.path.c_str(), dst_path.c_str()), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(log.lines().empty());
  // The destination stays as far as it was written: created and empty.
  EXPECT_TRUE(exists(dst_path));
  // Both files are open before the first read is tried, which is why a failing read still leaves a
  // new destination. No write took place, hence no content.
  EXPECT_EQ(read_whole(dst_path), "");
}

TEST(CopyFilePathTest, FailedFstatOfTheSource_ReturnsMinusOneWithItsErrnoAndTouchesNoDestination) {
  TempDir dir;
  write_whole(dir.file("src"), "data");
  write_whole(dir.file("dst"), "old contents");
  int fds = open_fd_count();
  LogCapture log;
  {
    // The source opens normally and the query about it fails. This has to happen before the
    // destination is opened with truncation, or its old contents would already be lost.
    ScopedCall fail(
        &tarvex::sys::Calls::fstat, +[](int, struct stat*) -> int {
          errno = EIO;
          return -1;
        });
    errno = 0;
    EXPECT_EQ(copy_file(dir.file("src").c_str(), dir.file("dst").c_str()), -1);
    EXPECT_EQ(errno, EIO);
  }
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(read_whole(dir.file("dst")), "old contents");
}

TEST(CopyFilePathTest, TwoNamesOfTheSameFile_FailWithEinvalAndLeaveItIntact) {
  TempDir dir;
  std::string path = dir.file("f");
  // More than one block, so a copy of the file onto itself could not pass by having the whole
  // content in its buffer at once.
  std::string data = pattern(kBlock + 17, 4);
  write_whole(path, data);
  ASSERT_EQ(link(path.c_str(), dir.file("hard").c_str()), 0);
  ASSERT_EQ(symlink(path.c_str(), dir.file("soft").c_str()), 0);
  struct Case {
    const char* name;
    std::string src;
    std::string dst;
  };
  // The two names have to be compared by the file behind them and not as text; just the first pair
  // is equal as strings. The last one builds a detour: for a folder /tmp/x it is /tmp/x/../x/f.
  // The check must also come before truncation, which would empty the source.
  const Case cases[] = {
      {"same path", path, path},
      {"hard link as destination", path, dir.file("hard")},
      {"symbolic link as destination", path, dir.file("soft")},
      {"symbolic link as source", dir.file("soft"), path},
      {"path through ..", path,
       dir.path + "/../" + dir.path.substr(dir.path.rfind('/') + 1) + "/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds = open_fd_count();
    LogCapture log;
    errno = 0;
    EXPECT_EQ(copy_file(c.src.c_str(), c.dst.c_str()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(read_whole(path) == data) << "the file was changed";
    EXPECT_TRUE(log.lines().empty());
  }
}

// Holds each thread of a copy after its read until the other thread has read
// too, so that both blocks sit in copy buffers before either is written: with
// one buffer shared between threads, one of them would write the other's
// block. Gives up waiting after a while so that a broken copy cannot hang.
struct Rendezvous {
  std::mutex mutex;
  std::condition_variable cv;
  // How many threads have arrived in the current round: 0 or 1 whenever the mutex is free. Guarded
  // by the mutex, like generation.
  int waiting = 0;
  // Counts completed meetings. A waiter watches for a change here and not for waiting to be 0,
  // because the partner may already have arrived for the next round by the time the waiter wakes.
  unsigned generation = 0;

  void meet() {
    std::unique_lock<std::mutex> lock(mutex);
    unsigned gen = generation;
    // The second to arrive does not sleep: it resets the count, starts a new generation and wakes
    // the first.
    if (++waiting == 2) {
      waiting = 0;
      ++generation;
      cv.notify_all();
      return;
    }
    // The predicate form ignores spurious wake-ups and returns false only if the generation is
    // still the same after two seconds. The mutex is held again at that point, so withdrawing from
    // the count is safe against a late arrival.
    if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return generation != gen; })) {
      waiting = 0;  // the other thread is gone; go on alone
    }
  }
};
Rendezvous g_rendezvous;

// Reads first and meets afterwards, so the block is already in the copy's buffer while the thread
// waits. Meeting before the read would not force the two buffers to be in use together.
ssize_t meeting_read(int fd, void* buf, size_t count) {
  ssize_t n = ::read(fd, buf, count);
  g_rendezvous.meet();
  return n;
}

TEST(CopyFilePathTest, TwoThreadsCopyingAtOnce_BothProduceExactCopies) {
  TempDir dir;
  // Must agree with the 2 in Rendezvous::meet and with the two threads started below.
  constexpr int kThreads = 2;
  constexpr int kRounds = 3;
  // Same size for both, so that both make the same number of reads.
  constexpr size_t kSize = 4 * kBlock + 999;
  std::string sources[kThreads];
  for (int t = 0; t < kThreads; ++t) {
    // Seeds 100 and 101 give the threads different data, so a block that crossed over makes the
    // comparison fail.
    sources[t] = pattern(kSize, 100 + static_cast<unsigned>(t));
    write_whole(dir.file("src" + std::to_string(t)), sources[t]);
  }
  // One slot per thread, each written by its own thread and read after the joins, so no lock is
  // needed.
  int failures[kThreads] = {};
  auto worker = [&](int t) {
    std::string src = dir.file("src" + std::to_string(t));
    std::string dst = dir.file("dst" + std::to_string(t));
    for (int round = 0; round < kRounds; ++round) {
      // read_whole uses a file stream and does not pass through the replaced read, so only
      // copy_file takes part in the meetings: 5 reads with data and 1 at the end, 6 per copy.
      // Later rounds copy over an existing destination.
      if (copy_file(src.c_str(), dst.c_str()) != 0 || read_whole(dst) != sources[t]) {
        ++failures[t];
      }
    }
  };
  {
    // Installed before the threads start and removed after both joins, so the table entry does not
    // change while a copy is running.
    ScopedCall interleave(&tarvex::sys::Calls::read, &meeting_read);
    std::thread a(worker, 0);
    std::thread b(worker, 1);
    a.join();
    b.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(failures[t], 0) << "thread " << t << " produced a wrong copy";
  }
}

}  // namespace
