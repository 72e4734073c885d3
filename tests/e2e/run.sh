#!/usr/bin/env bash
# End-to-end tests of the page: the built program in browser mode, a real sshd, headless Chromium.
# QV_BINARY overrides the program (default build/quorvel); screenshots go to test-artifacts/e2e.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
exec node --test --test-concurrency=1 "$here"/*.test.mjs
