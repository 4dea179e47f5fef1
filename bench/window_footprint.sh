#!/usr/bin/env bash
# The desktop program's start-up time to first paint and its memory (the
# proportional set size of all its processes: host, web and network
# processes) beside a bare WebKitGTK window with a blank page, measured the
# same way in the same run, on a private Xvfb. Each run starts from an empty
# home directory (a first start: the onboarding screen).
#
#   bench/window_footprint.sh [BUILD_DIR] [RUNS]     (defaults: build, 5)
#
# Needs the targets quillet, bare_webkit_window and window_probe of BUILD_DIR.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
runs=${2:-5}
settle=10
probe=$build/bench/window_probe
programs=("bare:$build/bench/bare_webkit_window" "quillet:$build/src/quillet")
for f in "$probe" "$build/bench/bare_webkit_window" "$build/src/quillet"; do
  [ -x "$f" ] || { echo "missing $f: build the targets quillet, bare_webkit_window and window_probe" >&2; exit 1; }
done

work=$(mktemp -d)
exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")"
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus
unset WAYLAND_DISPLAY

results=$work/results
for run in $(seq "$runs"); do
  for entry in "${programs[@]}"; do
    name=${entry%%:*}
    program=${entry#*:}
    home=$work/home-$name-$run
    mkdir -p "$home"
    line=$(HOME=$home XDG_DATA_HOME=$home/data XDG_CACHE_HOME=$home/cache XDG_CONFIG_HOME=$home/config \
      "$probe" "$settle" "$program" 2>"$work/stderr-$name-$run" | tail -1) || { echo "run $run  $name  failed:" >&2; cat "$work/stderr-$name-$run" >&2; exit 1; }
    echo "run $run  $name  $line"
    echo "$name $line" >>"$results"
    rm -rf "$home"
  done
done

# Medians per program, and the ratios of the program to the bare window.
awk '
  function median(list,   n, a, i, j, t) {
    n = split(list, a, " ")
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++) if (a[j] + 0 < a[i] + 0) { t = a[i]; a[i] = a[j]; a[j] = t }
    return n % 2 ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
  }
  {
    for (i = 2; i <= NF; i++) { split($i, kv, "="); v[$1, kv[1]] = v[$1, kv[1]] " " kv[2] }
  }
  END {
    printf "\n%-8s %10s %10s %12s %12s\n", "", "window ms", "paint ms", "PSS KiB", "host KiB"
    for (p = 0; p < 2; p++) {
      name = p ? "quillet" : "bare"
      w[name] = median(v[name, "window_ms"]); f[name] = median(v[name, "paint_ms"])
      m[name] = median(v[name, "pss_kb"]); h[name] = median(v[name, "host_pss_kb"])
      printf "%-8s %10d %10d %12d %12d\n", name, w[name], f[name], m[name], h[name]
    }
    printf "\nquillet / bare: PSS %.2fx (goal <= 1.15x), first paint %.2fx\n", m["quillet"] / m["bare"], f["quillet"] / f["bare"]
  }' "$results"
