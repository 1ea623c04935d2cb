// SPDX-License-Identifier: Apache-2.0
#include <tarvex/data_notifier.h>

DataNotifier::DataNotifier(Multiplexer* multiplexer)
    : FdHandler(-1, multiplexer), user_data(nullptr), callback(nullptr) {}

// Nothing of its own to release: FdHandler's destructor unregisters and closes
// a descriptor that is still open.
DataNotifier::~DataNotifier() {}

void DataNotifier::process(int events) {
  // The descriptor is not read here. Without a callback the event is simply
  // dropped, and the level-triggered loop reports it again on its next pass.
  if (callback != nullptr) callback(user_data, events);
}

void DataNotifier::set_data_notifier(void* new_user_data, void (*new_callback)(void*, int)) {
  user_data = new_user_data;
  callback = new_callback;
}
