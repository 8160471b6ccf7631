#!/usr/bin/env bash
# The package layer: builds the .deb (CPack), unpacks it into a temporary root with
# dpkg-deb -x, and runs tests/package/ against that root: the menu entry and AppStream
# data validate, the program finds its private libraries, and the unpacked program
# starts under Xvfb and answers over the bridge. The last line is "N passed, N failed".
set -uo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

give_up() {
  echo "run-package-test: $*" >&2
  echo "0 passed, 1 failed"
  exit 1
}

for tool in dpkg-deb desktop-file-validate appstreamcli; do
  command -v "$tool" >/dev/null || give_up "missing $tool (scripts/install-deps.sh installs it)"
done
rm -f "$build"/package/vesko_*.deb
cmake --build "$build" --target package >/dev/null || give_up "cmake --build --target package failed"
shopt -s nullglob
debs=("$build"/package/vesko_*.deb)
shopt -u nullglob
[ ${#debs[@]} -eq 1 ] || give_up "expected one .deb in $build/package, found ${#debs[@]}"

unpacked="$(mktemp -d "${TMPDIR:-/tmp}/vesko-package-root.XXXXXX")"
trap 'rm -rf "$unpacked"' EXIT
dpkg-deb -x "${debs[0]}" "$unpacked" || give_up "dpkg-deb -x failed"

export VESKO_PACKAGE_DEB="${debs[0]}" VESKO_PACKAGE_ROOT="$unpacked" VESKO_BIN="$unpacked/usr/bin/vesko"
bash "$root/scripts/run-e2e.sh" "$root"/tests/package/*.test.mjs
