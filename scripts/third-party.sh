#!/usr/bin/env bash
# Fetches the pinned third-party binaries from their registries into build-local,
# git-ignored directories. Nothing is installed into any Python environment.
# Safe to run again: a directory whose stamp names the pinned hash is left alone.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

# --- sherpa-onnx C API: header and the matching shared libraries from one release.
# Keep the version in step with cmake/deps-sherpa.cmake.
SHERPA_VERSION=2.0.1
SHERPA_WHEEL=sherpa_onnx_core-2.0.1-py3-none-manylinux2014_x86_64.whl
SHERPA_SHA256=f4ee0ab91c4ae596e0e49d7de32522a946295e038a652f1c1884d89014ee4ec2
dest="$root/third_party/sherpa-onnx"

if [ "$(cat "$dest/.stamp" 2>/dev/null || true)" != "$SHERPA_SHA256" ]; then
  echo "third-party: fetching sherpa-onnx-core $SHERPA_VERSION"
  tmp="$(mktemp -d)"
  trap 'rm -rf "$tmp"' EXIT
  printf 'sherpa-onnx-core==%s --hash=sha256:%s\n' "$SHERPA_VERSION" "$SHERPA_SHA256" > "$tmp/req.txt"
  # The wheel carries no Python code we run: it is only a zip holding the libraries.
  python3 -m pip download --quiet --no-deps --require-hashes --only-binary=:all: \
    --platform manylinux2014_x86_64 --python-version 3 --implementation py \
    -r "$tmp/req.txt" -d "$tmp/dl"
  wheel="$tmp/dl/$SHERPA_WHEEL"
  echo "$SHERPA_SHA256  $wheel" | sha256sum --check --quiet
  unzip -q "$wheel" 'sherpa_onnx/include/*' 'sherpa_onnx/lib/libsherpa-onnx-c-api.so' 'sherpa_onnx/lib/libonnxruntime.so' -d "$tmp/unpacked"
  [ -f "$tmp/unpacked/sherpa_onnx/include/sherpa-onnx/c-api/c-api.h" ] || {
    echo "third-party: the sherpa-onnx wheel carries no C header" >&2; exit 1; }
  rm -rf "$dest.new" "$dest"
  mkdir -p "$dest.new"
  mv "$tmp/unpacked/sherpa_onnx/include" "$tmp/unpacked/sherpa_onnx/lib" "$dest.new/"
  echo "$SHERPA_VERSION" > "$dest.new/VERSION"
  echo "$SHERPA_SHA256" > "$dest.new/.stamp"
  mv "$dest.new" "$dest"
fi
