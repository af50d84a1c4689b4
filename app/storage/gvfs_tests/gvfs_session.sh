#!/bin/sh
# Runs a test program inside a session bus of its own, with a runtime folder
# of its own (gvfs mounts under $XDG_RUNTIME_DIR/gvfs) and an unlocked keyring
# holding the secrets collection.
set -u
runtime=$(mktemp -d "${TMPDIR:-/tmp}/pw-gvfs-XXXXXX") || exit 1
chmod 700 "$runtime"
export XDG_RUNTIME_DIR="$runtime"
# A keyring of the session's own, made unlocked with an empty password.
export XDG_DATA_HOME="$runtime/data"
mkdir -p "$XDG_DATA_HOME"
export GIO_USE_VFS=gvfs
cleanup() {
  fusermount3 -u -z "$runtime/gvfs" 2>/dev/null || umount -l "$runtime/gvfs" 2>/dev/null
  rm -rf "$runtime" 2>/dev/null
}
trap cleanup EXIT
if ! command -v dbus-run-session >/dev/null; then
  exec "$@"
fi
dbus-run-session -- sh -c '
  if command -v gnome-keyring-daemon >/dev/null; then
    eval "$(printf "pw test keyring" | gnome-keyring-daemon --unlock --components=secrets)" >/dev/null
    export GNOME_KEYRING_CONTROL
  fi
  exec "$@"
' sh "$@"
