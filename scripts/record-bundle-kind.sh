#!/bin/sh
# Records the package kind (appimage, deb or rpm) in a built executable, so that
# its updater asks the feed for that kind of package and installs it the same way.
# Usage: record-bundle-kind.sh <executable> <kind>
set -eu
[ $# -eq 2 ] || { echo "usage: $0 <executable> <appimage|deb|rpm>" >&2; exit 2; }
case "$2" in appimage|deb|rpm) ;; *) echo "unknown package kind: $2" >&2; exit 2 ;; esac
section=$(mktemp)
trap 'rm -f "$section"' EXIT
# The section is 32 bytes: the marker, the kind, NUL padding.
printf 'VANTOR_BUNDLE_KIND=%s' "$2" > "$section"
head -c $((32 - $(wc -c < "$section"))) /dev/zero >> "$section"
objcopy --update-section .vantor_bundle_kind="$section" "$1"
