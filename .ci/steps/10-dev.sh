#!/usr/bin/env bash
# The README's test command: configure, build and test the dev preset.
set -euo pipefail
cmake --workflow --preset dev
