# SPDX-License-Identifier: Apache-2.0
# The library, defined once: its sources, its public headers and the warnings
# every target of ours compiles with. The top level, fuzz/ and bench/ all
# include this file; nothing else lists the subsystems. Android.bp repeats the
# sources for Soong, checked against this list (integration.android_bp_sources).
#
# Paths are relative to the source root, TARVEX_ROOT.
get_filename_component(TARVEX_ROOT "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)

set(TARVEX_SOURCES
  internal/sys_calls.cpp
  internal/throttle.cpp
  internal/demangle.cpp
  internal/loop_state.cpp
  event/data_buffer.cpp
  event/epoll_wait.cpp
  event/handler_index.cpp
  event/fd_handler.cpp
  event/multiplexer.cpp
  event/waiting_events.cpp
  timer/timer_manager.cpp
  handlers/data_notifier.cpp
  handlers/data_process_handler.cpp
  handlers/device_file_handler.cpp
  handlers/device_retry_log.cpp
  handlers/device_timers.cpp
  handlers/message_line_handler.cpp
  thread/thread_base.cpp
  transaction/transaction.cpp
  serve/line_connection.cpp
  serve/local_server.cpp
  serve/loop_post.cpp
  serve/output_queue.cpp
  serve/signal_events.cpp
  inspect/loop_inspect.cpp
  util/fd_utils.cpp
  util/hex.cpp
  util/local_socket.cpp
  util/peer_cred.cpp
  util/text_scan.cpp
  util/tty.cpp
  log/log.cpp
  thread/work_queue.cpp
  handlers/device_line_handler.cpp
  handlers/device_watch.cpp)
list(TRANSFORM TARVEX_SOURCES PREPEND "${TARVEX_ROOT}/")

# Every header in include/tarvex/ is public; internal headers live beside
# their sources and are reached from the root ("internal/sys_calls.h").
set(TARVEX_PUBLIC_HEADERS
  tarvex.h
  tarvex_export.h
  data_buffer.h
  data_notifier.h
  data_process_handler.h
  device_file_handler.h
  fd_handler.h
  fd_utils.h
  hex.h
  line_connection.h
  local_server.h
  local_socket.h
  loop_inspect.h
  loop_post.h
  loop_wait.h
  message_line_handler.h
  multiplexer.h
  output_queue.h
  peer_cred.h
  signal_events.h
  text_scan.h
  thread_base.h
  timer_manager.h
  transaction.h
  tty.h
  log.h
  work_queue.h
  device_line_handler.h
  device_watch.h
  waiting_events.h)
list(TRANSFORM TARVEX_PUBLIC_HEADERS PREPEND "${TARVEX_ROOT}/include/tarvex/")

# The host stand-in for the Android log (log/host/).
set(TARVEX_HOST_LOG_SOURCES "${TARVEX_ROOT}/log/host/host_log.cpp")
set(TARVEX_HOST_LOG_INCLUDE "${TARVEX_ROOT}/log/host")

# Warnings for every target of ours; TARVEX_WERROR makes them errors. (A
# script that only reads the lists, cmake -P, makes no target.)
if(NOT TARGET tarvex_warnings AND NOT CMAKE_SCRIPT_MODE_FILE)
  add_library(tarvex_warnings INTERFACE)
  target_compile_options(tarvex_warnings INTERFACE -Wall -Wextra -Wpedantic
    $<$<BOOL:${TARVEX_WERROR}>:-Werror>)
endif()
