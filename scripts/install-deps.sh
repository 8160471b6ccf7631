#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already there.
# Safe to run again: every step first checks what is present.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

# --- Debian packages -------------------------------------------------------
missing=()
while IFS= read -r line; do
  line="${line%%#*}"; line="${line//[[:space:]]/}"
  [ -n "$line" ] || continue
  name="${line%%=*}"; want="${line#*=}"
  have="$(dpkg-query -W -f='${Status} ${Version}' "$name" 2>/dev/null || true)"
  case "$have" in
    "install ok installed $want") ;;
    "install ok installed "*) ;;  # present at another version: keep what the machine has
    *) missing+=("$name=$want") ;;
  esac
done < "$here/debian-packages.txt"

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${#missing[@]} Debian packages"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"; then
    # A point release can retire a pinned version; the suite's newer build is the
    # same package with fixes, so take it rather than leave the machine unbuildable.
    echo "install-deps: WARNING: a pinned version is no longer served; installing the suite's current versions" >&2
    "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]%%=*}"
  fi
fi

# --- the page's npm packages (exact versions and integrity hashes from package-lock.json)
if [ -f "$root/frontend/package-lock.json" ]; then
  stamp="$root/frontend/node_modules/.lock-stamp"
  sum="$(sha256sum "$root/frontend/package-lock.json" | cut -d' ' -f1)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$sum" ]; then
    echo "install-deps: npm ci (frontend)"
    (cd "$root/frontend" && npm ci --no-audit --no-fund --loglevel=error)
    echo "$sum" > "$stamp"
  fi
fi

# --- pinned third-party files fetched from registries (see scripts/third-party.sh)
if [ -x "$here/third-party.sh" ]; then
  "$here/third-party.sh"
fi
echo "install-deps: done"
