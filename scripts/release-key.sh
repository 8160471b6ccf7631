#!/usr/bin/env bash
# The release signing key: makes the Ed25519 key pair and signs release files.
#   release-key.sh new [DIR]          make DIR/release-key.pem (private, mode 0600) and
#                                     print the public key as the hex that
#                                     services/updater/release_key.h holds
#   release-key.sh sign FILE [DIR]    write FILE.sig: the detached Ed25519 signature
#                                     (64 raw bytes) that the updater checks
#   release-key.sh public [DIR]       print the public key hex again
# DIR defaults to $VESKO_RELEASE_KEY_DIR, else ~/.config/vesko-release. The private key
# never belongs in the repository.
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
    file="${2:?usage: release-key.sh sign FILE [DIR]}"
    key="${3:-$default_dir}/release-key.pem"
    openssl pkeyutl -sign -rawin -inkey "$key" -in "$file" -out "$file.sig"
    echo "release-key: wrote $file.sig" >&2
    ;;
  public)
    public_hex "${2:-$default_dir}/release-key.pem"
    ;;
  *)
    sed -n '2,10p' "$0" >&2
    exit 2
    ;;
esac
