#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The README's test command: configure, build and test the dev preset.
set -euo pipefail
cmake --workflow --preset dev
