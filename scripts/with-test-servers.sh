#!/usr/bin/env bash
# Runs a command with the test servers it needs: every scripts/test-servers.d/*.sh is
# sourced in order; each starts its server and registers its stop with `on_exit`.
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
_exit_cmds=()
on_exit() { _exit_cmds+=("$1"); }
cleanup() {
  local i
  for (( i=${#_exit_cmds[@]}-1; i>=0; i-- )); do eval "${_exit_cmds[$i]}" || true; done
}
trap cleanup EXIT
for f in "$here"/test-servers.d/*.sh; do
  [ -e "$f" ] || continue
  # shellcheck source=/dev/null
  source "$f" || { echo "with-test-servers: $f failed" >&2; exit 1; }
done
"$@"
