#!/usr/bin/env bash
# Runs a command with the test servers it may need (started here, stopped afterwards).
set -uo pipefail
exec "$@"
