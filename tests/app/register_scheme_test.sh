#!/usr/bin/env bash
# The run command's registration makes the program the user's handler of corvelin:// links.
set -euo pipefail
top="$(cd "$(dirname "$0")/../.." && pwd)"
sandbox="$(mktemp -d)"
trap 'rm -rf "$sandbox"' EXIT
export HOME="$sandbox" XDG_DATA_HOME="$sandbox/data" XDG_CONFIG_HOME="$sandbox/config"
"$top/scripts/register-scheme" "$sandbox/with space/corvelin"
entry="$XDG_DATA_HOME/applications/corvelin.desktop"
grep -qx 'MimeType=x-scheme-handler/corvelin;' "$entry"
grep -qx "Exec=\"$sandbox/with space/corvelin\" %u" "$entry"
test "$(xdg-mime query default x-scheme-handler/corvelin)" = corvelin.desktop
