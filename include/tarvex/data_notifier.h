// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_DATA_NOTIFIER_H
#define TARVEX_DATA_NOTIFIER_H

#include "fd_handler.h"
#include "tarvex_export.h"

/// A handler that forwards a descriptor's events to a plain callback.
///
/// It reads and writes nothing: consuming input is the callback's job. The
/// owner stores the descriptor in `fd` and registers the notifier itself.
class TARVEX_API DataNotifier : public FdHandler {
 public:
  void* user_data;                                // read-only: first argument of callback
  void (*callback)(void* user_data, int events);  // read-only: null drops events

  /// No descriptor and no callback yet.
  explicit DataNotifier(Multiplexer* multiplexer);
  ~DataNotifier() override;

  /// Calls callback(user_data, events), events exactly as the loop reported
  /// them, when a callback is set. Without one the event is dropped; since
  /// nothing reads `fd`, pending input is reported again on the next pass.
  void process(int events) override;
  /// Replaces the callback and its context; before or after registration.
  void set_data_notifier(void* user_data, void (*callback)(void*, int));
};

#endif  // TARVEX_DATA_NOTIFIER_H
