// SPDX-License-Identifier: Apache-2.0
// Defines __android_log_print in the program itself. The dynamic linker binds
// libtarvex.so's undefined reference to the first definition in search order,
// the executable's, even though the log library that also defines it (the host
// stand-in, or the system's liblog: TARVEX_TEST_LOG_LIBRARY) is loaded as a
// dependency of the library.
#include <tarvex/data_buffer.h>
#include <tarvex/fd_handler.h>
#include <tarvex/multiplexer.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct Line {
  int prio;
  std::string tag;
  std::string text;
};
std::vector<Line> g_lines;

}  // namespace

// The library is built with hidden visibility by default, and so is this
// program; the definition must be in the dynamic symbol table to interpose.
extern "C" __attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                                          const char* fmt, ...) {
  char text[1024];
  va_list args;
  va_start(args, fmt);
  int n = vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  g_lines.push_back({prio, tag, text});
  return n;
}

namespace {

class Probe : public FdHandler {
 public:
  Probe(int fd, Multiplexer* m) : FdHandler(fd, m) {}
  void process(int) override {}
};

TEST(LogInterpositionTest, LibraryLines_ReachTheProgramsOwnFunctionWhileTheLogLibraryIsLoaded) {
  // The log library is there, so the program's definition wins by order alone.
  void* log_library = dlopen(TARVEX_TEST_LOG_LIBRARY, RTLD_LAZY | RTLD_NOLOAD);
  ASSERT_NE(log_library, nullptr) << TARVEX_TEST_LOG_LIBRARY << " is not loaded";
  EXPECT_NE(dlsym(log_library, "__android_log_print"), nullptr);
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "__android_log_print"),
            reinterpret_cast<void*>(&__android_log_print));
  dlclose(log_library);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  Multiplexer m;
  g_lines.clear();
  {
    Probe writer(p[1], &m);
    EXPECT_TRUE(writer.wait_events(POLLOUT) & POLLOUT);
    Probe reader(p[0], &m);
    std::unique_ptr<DataBuffer> buf(alloc_data_buf(4));
    buf->data[0] = buf->data[1] = buf->data[2] = buf->data[3] = 0x55;
    buf->length = 4;
    EXPECT_EQ(reader.write(*buf), -1);  // a read end refuses writing
  }                                     // the destructors close both ends
  ASSERT_EQ(g_lines.size(), 2u);
  EXPECT_EQ(g_lines[0].prio, 6);
  EXPECT_EQ(g_lines[0].tag, "libtarvex");
  EXPECT_EQ(g_lines[0].text, "wait_events: " + std::to_string(p[1]) + " writable\n");
  EXPECT_EQ(g_lines[1].prio, 6);
  EXPECT_EQ(g_lines[1].tag, "libtarvex");
  EXPECT_EQ(g_lines[1].text, "write: write error 9 [9(Bad file descriptor)]\n");
}

}  // namespace
