#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The binary interface against the committed baseline (abi/libtarvex.abi):
# abidiff fails on a change to a class's layout or virtual table and on a
# removed or changed export; an added export passes. Reads the library of the
# dev build (10-dev.sh).
set -euo pipefail
scripts/abi.sh check
