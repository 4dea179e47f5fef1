#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks what lands there: the
# programs, the desktop entry, the icons in every size and the AppStream
# metadata, each named by the application id; the entry and the metadata
# must pass their validators, and the installed program must run.
#   install_test.sh CMAKE BUILD_DIR APP_ID SIZE...
set -euo pipefail
cmake=$1 build=$2 id=$3
shift 3
sizes=("$@")
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
"$cmake" --install "$build" --prefix "$prefix" >/dev/null

failed=0
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
expect() { [ -f "$prefix/$1" ] || fail "not installed: $1"; }

expect bin/quillet
expect bin/quillet-cli
expect "share/applications/$id.desktop"
expect "share/metainfo/$id.metainfo.xml"
expect "share/icons/hicolor/scalable/apps/$id.svg"
for size in "${sizes[@]}"; do
  png=share/icons/hicolor/${size}x${size}/apps/$id.png
  expect "$png"
  [ -f "$prefix/$png" ] || continue
  # The PNG header's width and height (big-endian, bytes 16..23).
  read -r w1 w2 w3 w4 h1 h2 h3 h4 < <(od -An -tu1 -j16 -N8 "$prefix/$png")
  w=$(((w1 << 24) | (w2 << 16) | (w3 << 8) | w4))
  h=$(((h1 << 24) | (h2 << 16) | (h3 << 8) | h4))
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "$png is ${w}x${h}"
done

desktop=$prefix/share/applications/$id.desktop
if [ -f "$desktop" ]; then
  # Hints count too: the entry is meant to be clean.
  report=$(desktop-file-validate "$desktop" 2>&1) && [ -z "$report" ] || fail "desktop-file-validate: $report"
  grep -qx "Exec=quillet" "$desktop" || fail "the entry does not start quillet"
  grep -qx "Icon=$id" "$desktop" || fail "the entry's icon is not $id"
  grep -qx "StartupWMClass=$id" "$desktop" || fail "the entry's window class is not $id"
fi
metainfo=$prefix/share/metainfo/$id.metainfo.xml
if [ -f "$metainfo" ]; then
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" || fail "metadata names no $id.desktop"
fi
if [ -x "$prefix/bin/quillet" ]; then
  version=$("$prefix/bin/quillet" --version) || fail "the installed quillet --version"
  grep -q "<release version=\"${version#quillet }\"" "$metainfo" || fail "metadata has no release $version"
fi

if [ "$failed" -gt 0 ]; then
  echo "$failed check(s) failed"
  exit 1
fi
echo "installed into a temporary prefix: every file in place and valid"
