#!/usr/bin/env bash
# Runs a command with a fresh, unlocked gnome-keyring as the Secret Service.
# Meant to run inside `dbus-run-session`: the daemon ends with that bus.
set -euo pipefail
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# An empty password line on standard input creates and unlocks the login keyring
# (with no line at all the daemon asks a prompter, which cannot run here).
printf '\n' | gnome-keyring-daemon --unlock --components=secrets >/dev/null
# The daemon claims its bus name after the unlock returns; on a busy machine the
# test could otherwise ask before anyone answers.
for _ in $(seq 1 100); do
  if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
    break
  fi
  sleep 0.1
done
"$@"
