// SPDX-License-Identifier: Apache-2.0
// The host stand-in for Android's log library. It provides
// __android_log_print and writes each line to standard error in the shape of
// logcat's threadtime format:
//   MM-DD HH:MM:SS.mmm  PID  TID E tag: text
// Tests may route the lines to a sink of their own instead.
//
// Like the platform's log, it never blocks its caller: a line standard error
// cannot take at once (a pipe or terminal nobody reads) is dropped and
// counted, and the next line that gets through is preceded by one line
//   ... W libtarvex_log: N lines dropped: standard error was full
// A pipe whose reader has gone drops the line too, without raising SIGPIPE.
// Standard error's file flags are not changed (other processes share them).
#ifndef TARVEX_HOST_LOG_H
#define TARVEX_HOST_LOG_H

extern "C" {

/// Receives one formatted line: its priority, its tag and its text exactly as
/// formatted (trailing newline included).
typedef void (*tarvex_host_log_sink)(int prio, const char* tag, const char* text, void* context);

/// Sends every following line to `sink` instead of standard error; null
/// restores standard error. Calls to the sink are serialised; once this
/// returns, no other thread is inside the old sink.
///
/// A sink may log and may call this function itself without deadlock. A line
/// logged on the thread that is running the sink (by the sink or by what it
/// calls) is not handed to a sink again: it is written to standard error. A
/// sink set from inside a sink takes effect from the next line.
__attribute__((visibility("default"))) void tarvex_host_log_set_sink(tarvex_host_log_sink sink,
                                                                     void* context);

/// How many lines standard error could not take without blocking, since the
/// program started (lines handed to a sink are never dropped).
__attribute__((visibility("default"))) unsigned long long tarvex_host_log_dropped(void);

__attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                               const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}

#endif  // TARVEX_HOST_LOG_H
