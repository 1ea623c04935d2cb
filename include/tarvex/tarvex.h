// SPDX-License-Identifier: Apache-2.0
// The whole public interface of libtarvex.
//
// The classes whose fields are all public mark each field in its trailing
// comment with who may write it:
//   public     the daemon may read and write it (within what the comment says);
//   read-only  the daemon may read it; only the library writes it;
//   private    the library's bookkeeping: neither read nor write it.
#ifndef TARVEX_TARVEX_H
#define TARVEX_TARVEX_H

#include "data_buffer.h"
#include "data_notifier.h"
#include "data_process_handler.h"
#include "device_file_handler.h"
#include "device_line_handler.h"
#include "device_watch.h"
#include "fd_handler.h"
#include "fd_utils.h"
#include "hex.h"
#include "line_connection.h"
#include "local_server.h"
#include "local_socket.h"
#include "log.h"
#include "loop_inspect.h"
#include "loop_post.h"
#include "loop_wait.h"
#include "message_line_handler.h"
#include "multiplexer.h"
#include "output_queue.h"
#include "peer_cred.h"
#include "signal_events.h"
#include "text_scan.h"
#include "thread_base.h"
#include "timer_manager.h"
#include "transaction.h"
#include "tty.h"
#include "waiting_events.h"
#include "work_queue.h"

#endif  // TARVEX_TARVEX_H
