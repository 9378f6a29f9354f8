#!/usr/bin/env bash
# Runs the whole test suite as an ordinary user, in a copy of the tree that the user owns: most
# people run the tests as themselves. Run as root (CI); as any other user the suite already ran
# unprivileged.
#
#   bash tests/as_user.sh [TEST JOBS [EXCLUDED]]     (default: one a core; EXCLUDED: ctest -E's
#                                                     regular expression of tests not run)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "already an ordinary user: nothing more to run"
  exit 0
fi
user=lorarelay-ci
id "$user" >/dev/null 2>&1 || useradd --system --no-create-home --shell /bin/bash "$user"
testjobs=${1:-$(nproc)}
excluded=${2:-^$}
tree=$(mktemp -d /tmp/lorarelay-user-XXXXXX)
trap 'rm -rf "$tree"' EXIT
git ls-files -z | xargs -0 cp --parents -t "$tree"
chown -R "$user" "$tree"
runuser -u "$user" -- bash -c "cd '$tree' && cmake -S . -B build >/dev/null && \
  cmake --build build -j$(nproc) >/dev/null && ctest --test-dir build --output-on-failure -j$testjobs -E '$excluded'"
