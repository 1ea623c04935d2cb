// SPDX-License-Identifier: Apache-2.0
#ifndef TARVEX_TTY_H
#define TARVEX_TTY_H

#include "tarvex_export.h"

/// Puts a terminal into raw 8-bit non-canonical mode with VMIN 128 and VTIME 1,
/// keeping the line speed and the other settings: 0, or -1 (nothing changed
/// when the settings cannot be read, e.g. not a terminal). Logs nothing.
TARVEX_API int set_up_tty(int fd);
/// Sets VMIN to the low byte of `vmin` and VTIME (tenths of a second) to the
/// low byte of `vtime`, nothing else: 0, or -1.
TARVEX_API int set_tty_timeout(int fd, int vmin, int vtime);

#endif  // TARVEX_TTY_H
