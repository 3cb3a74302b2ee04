#!/usr/bin/env bash
# The credential-store tests in a world of their own: a temp home and runtime folder, then
#  1. no session bus at all: saving a password must fail and write it nowhere;
#  2. a private D-Bus session with a gnome-keyring unlocked by this script: the real round trip.
# The session bus and the keyring daemon end with dbus-run-session.
set -euo pipefail
bin="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/home" "$scratch/runtime"
chmod 700 "$scratch/runtime"
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/runtime" QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS XDG_CURRENT_DESKTOP DISPLAY || true

DBUS_SESSION_BUS_ADDRESS="unix:path=$scratch/no-bus" "$bin" --gtest_filter='KeyringUnavailable.*'
dbus-run-session -- sh -c 'printf ci-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null &&
  "$0" --gtest_filter="Keyring.*"' "$bin"
