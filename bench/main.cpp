// SPDX-License-Identifier: Apache-2.0
// The side-by-side benchmark of libtarvex, libevent (poll and epoll), libuv and
// a raw poll(2) loop. `--tiny` runs every workload once at tiny sizes and only
// checks the results; the exit status is non-zero when any check failed.
// `--iterations=N` fixes the iteration count of every benchmark (profiling).
// `--slow-watch=MS` turns the slow-callback watch of every tarvex loop on.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench_common.h"

int main(int argc, char** argv) {
  bench::Options opts;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--tiny") == 0) {
      opts.tiny = true;
    } else if (std::strncmp(argv[i], "--iterations=", 13) == 0) {
      opts.iterations = std::atol(argv[i] + 13);
    } else if (std::strncmp(argv[i], "--slow-watch=", 13) == 0) {
      opts.slow_watch_ms = static_cast<unsigned int>(std::atol(argv[i] + 13));
    } else {
      args.push_back(argv[i]);
    }
  }
  bench::set_options(opts);
  // A loop that lost a byte would wait forever; a smoke run is cut short
  // instead (SIGALRM ends the process with a failure status).
  if (opts.tiny) alarm(120);
  bench::raise_fd_limit();

  bench::register_chain();
  bench::register_pingpong();
  bench::register_timers();
  bench::register_lines();
  bench::register_echo();
  bench::register_power();
  bench::register_scale();

  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return bench::any_failure() ? 1 : 0;
}
