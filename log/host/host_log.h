// SPDX-License-Identifier: Apache-2.0
// The host stand-in for Android's log library. It provides
// __android_log_print and writes each line to standard error in the shape of
// logcat's threadtime format:
//   MM-DD HH:MM:SS.mmm  PID  TID E tag: text
// Tests may route the lines to a sink of their own instead.
#ifndef TARVEX_HOST_LOG_H
#define TARVEX_HOST_LOG_H

extern "C" {

/// Receives one formatted line: its priority, its tag and its text exactly as
/// formatted (trailing newline included).
typedef void (*tarvex_host_log_sink)(int prio, const char* tag, const char* text, void* context);

/// Sends every following line to `sink` instead of standard error; null
/// restores standard error. Calls to the sink are serialised.
__attribute__((visibility("default"))) void tarvex_host_log_set_sink(tarvex_host_log_sink sink,
                                                                     void* context);

__attribute__((visibility("default"))) int __android_log_print(int prio, const char* tag,
                                                               const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
}

#endif  // TARVEX_HOST_LOG_H
