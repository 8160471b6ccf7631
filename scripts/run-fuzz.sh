#!/usr/bin/env bash
# Fuzzes the WAV reader and the session decoder with libFuzzer (clang build of tests/fuzz).
# Usage: run-fuzz.sh [--seconds N]   N: total time shared by the targets (default 20).
# The corpus grows in $BUILD_DIR/fuzz/corpus across runs; seeds are generated afresh each
# run; a crashing input is kept in $BUILD_DIR/fuzz/artifacts and the run fails.
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
seconds=20
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds="${2:?--seconds needs a number}"; shift 2 ;;
    --seconds=*) seconds="${1#*=}"; shift ;;
    *) echo "usage: $0 [--seconds N]" >&2; exit 2 ;;
  esac
done
case "$seconds" in ''|*[!0-9]*) echo "run-fuzz: --seconds takes a whole number" >&2; exit 2 ;; esac

if ! grep -qE '^VESKO_FUZZ_CXX:FILEPATH=/' "$build/CMakeCache.txt" 2>/dev/null; then
  echo "run-fuzz: no clang++ was found when $build was configured; install clang and" \
       "libclang-rt-14-dev (scripts/install-deps.sh) and configure again" >&2
  exit 1
fi
cmake --build "$build" --target fuzz || exit 1

fuzz="$build/fuzz"
mkdir -p "$fuzz/artifacts" "$fuzz/logs"
rm -rf "$fuzz/seeds"
"$build/fuzz_seeds" "$fuzz/seeds/wav_fuzz" "$fuzz/seeds/session_fuzz" || exit 1

targets=(wav_fuzz session_fuzz)
per=$(( seconds / ${#targets[@]} ))
[ "$per" -ge 1 ] || per=1
status=0
for t in "${targets[@]}"; do
  mkdir -p "$fuzz/corpus/$t"
  log="$fuzz/logs/$t.log"
  echo "run-fuzz: $t for ${per}s"
  if "$fuzz/build/$t" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -artifact_prefix="$fuzz/artifacts/$t-" -print_final_stats=1 \
       "$fuzz/corpus/$t" "$fuzz/seeds/$t" >"$log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::peak_rss_mb)' "$log" | sed "s/^/  /"
    grep -E '^#[0-9]+.*DONE' "$log" | tail -1 | sed "s/^/  /"
  else
    status=1
    echo "run-fuzz: $t FAILED; log $log; inputs in $fuzz/artifacts" >&2
    tail -n 40 "$log" >&2
  fi
done
exit $status
