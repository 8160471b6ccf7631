#!/usr/bin/env bash
# The release signing key: makes the Ed25519 key pair and signs releases.
#   release-key.sh new [DIR]          make DIR/release-key.pem (private, mode 0600) and
#                                     print the public key as the hex that
#                                     services/updater/release_key.h holds
#   release-key.sh sign FILE VERSION [DIR]
#                                     write FILE.statement, the release statement
#                                     (product, platform, VERSION, size, SHA-256), and
#                                     FILE.sig, its detached Ed25519 signature (64 raw
#                                     bytes) that the updater checks; print the statement
#   release-key.sh public [DIR]       print the public key hex again
# DIR defaults to $VESKO_RELEASE_KEY_DIR, else ~/.config/vesko-release. The platform is
# $VESKO_RELEASE_PLATFORM, else linux-amd64. The manifest must offer exactly VERSION with
# the size and checksum printed. The private key never belongs in the repository.
set -euo pipefail
cmd="${1:-}"
default_dir="${VESKO_RELEASE_KEY_DIR:-${HOME}/.config/vesko-release}"

public_hex() {
  # The DER form of an Ed25519 public key ends with the 32 raw key bytes.
  openssl pkey -in "$1" -pubout -outform DER | tail -c 32 | od -An -v -tx1 | tr -d ' \n'
  echo
}

case "$cmd" in
  new)
    dir="${2:-$default_dir}"
    key="$dir/release-key.pem"
    if [ -e "$key" ]; then echo "release-key: $key exists; not replacing it" >&2; exit 1; fi
    mkdir -p "$dir" && chmod 700 "$dir"
    (umask 077 && openssl genpkey -algorithm ed25519 -out "$key")
    echo "release-key: private key in $key" >&2
    public_hex "$key"
    ;;
  sign)
    usage="usage: release-key.sh sign FILE VERSION [DIR]"
    file="${2:?$usage}"
    version="${3:?$usage}"
    key="${4:-$default_dir}/release-key.pem"
    platform="${VESKO_RELEASE_PLATFORM:-linux-amd64}"
    # The same rule as the updater's: a version is 1 to 64 letters, digits and ".+-_~".
    if ! [[ "$version" =~ ^[0-9A-Za-z.+_~-]{1,64}$ ]]; then
      echo "release-key: '$version' is not a version text (letters, digits and .+-_~ only)" >&2
      exit 2
    fi
    [ -f "$file" ] || { echo "release-key: $file is not a file" >&2; exit 2; }
    size=$(stat -c %s "$file")
    sha=$(sha256sum "$file" | cut -d' ' -f1)
    # The statement: the exact text services/updater/update_check.h describes.
    printf 'vesko-update-v1\nplatform %s\nversion %s\nsize %s\nsha256 %s\n' \
      "$platform" "$version" "$size" "$sha" >"$file.statement"
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$file.statement" -out "$file.sig"
    cat "$file.statement"
    echo "release-key: wrote $file.statement and $file.sig; the manifest offers \"version\": \"$version\"" \
      "with \"$platform\": {\"size\": $size, \"checksum\": \"sha256:$sha\"}" >&2
    ;;
  public)
    public_hex "${2:-$default_dir}/release-key.pem"
    ;;
  *)
    sed -n '2,15p' "$0" >&2
    exit 2
    ;;
esac
