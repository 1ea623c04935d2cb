#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's demo command: builds the serial bridge and runs its scripted
# session (clients, pipelined requests, a timeout, a device hang-up and its
# return, a refused client). Fails when a reply is missing or wrong.
set -euo pipefail
examples/serial_bridge/run.sh
