#!/usr/bin/env bash
# tor_private_network: the client's whole path through a real Tor network on
# this machine, with no direct connection anywhere.
#
#   private_network_test.sh QUILLET_CLI_TORNET QUILLET_DEVNET
#
# 1. tornet.sh brings up three authorities and three relays on loopback.
# 2. quillet-devnet --onion publishes the devnet as an onion service there.
# 3. Two people, each a quillet-cli process with its own tor child, reach the
#    service only at http://….onion: new accounts (proof of work, names,
#    tokens), a first contact, replies both ways and a group text.
# 4. `quillet-cli ui` shows the tor events (connecting, ready) on the
#    interface's event stream; after its tor is killed, a request fails with
#    "Tor isn't connected".
# 5. Every client process runs under strace: each connect() it makes (tor
#    excluded) must go to a port that the process or its own tor listens on,
#    on 127.0.0.1. Anything else (a direct connection, a DNS query) fails.
#    The check is shown to catch a client sent straight to the devnet.
#
# Prints the time the network took to come up, the requests that reached the
# service (all through Tor), and the leak check's count. QUILLET_KEEP=1 keeps
# the work directory (logs, traces) for a look after a failure.
set -euo pipefail
cli=$1
devnet=$2
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/quillet-tornet.XXXXXX")
# shellcheck source=tests/tor/tornet.sh
source "$here/tornet.sh"

children=()
cleanup() {
  local status=$? pid
  for pid in "${children[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${children[@]}"; do wait "$pid" 2>/dev/null || true; done
  tornet_stop
  if [ $status -ne 0 ] || [ "${QUILLET_KEEP:-0}" = 1 ]; then
    echo "work directory kept: $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 1' INT TERM

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# Waits up to $2 seconds for file $1 to hold a line matching $3; prints it.
await_line() {
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    if grep -m1 -E "$3" "$1" 2>/dev/null; then return 0; fi
    sleep 0.5
  done
  return 1
}

field() { grep -o "\"$1\":\"[^\"]*\"" | head -1 | cut -d'"' -f4; }

# --- 1. the network ---------------------------------------------------------
started=$SECONDS
tornet_start_retrying "$work/net" 3 || fail "the private Tor network did not come up"
echo "private Tor network up in $((SECONDS - started)) s"
torrc=$work/net/client.torrc

# --- 2. the devnet as an onion service ---------------------------------------
started=$SECONDS
"$devnet" --listen 127.0.0.1:0 --data "$work/devnet" --pow-bits 8 --settle-ms 0 --log-requests \
  --onion "$work/onion" --tor-config "$torrc" > "$work/devnet.out" 2> "$work/devnet.err" &
children+=($!)
line=$(await_line "$work/devnet.out" 180 '^onion http://[a-z2-7]{56}\.onion$') ||
  fail "the devnet printed no onion address: $(tail -3 "$work/devnet.err")"
service=${line#onion }
echo "devnet published as $service in $((SECONDS - started)) s"

# --- 3. two people through Tor ------------------------------------------------
export QUILLET_TEST_TOR_CONFIG=$torrc QUILLET_PASSCODE="correct horse" HOME=$work/home
traces=0
# quillet-cli PROFILE ARGS...: output in $out; the trace joins the leak check.
run() {
  traces=$((traces + 1))
  local profile=$1
  shift
  if ! out=$(strace -f --seccomp-bpf -qq -yy -e trace=connect,listen,execve -o "$work/trace.$traces" \
      "$cli" --profile "$work/$profile" --service "$service" "$@" 2> "$work/err.$traces"); then
    fail "quillet-cli $* ($profile): $(cat "$work/err.$traces")"
  fi
}

started=$SECONDS
run alice --json new
alice=$(field name <<< "$out")
run bob --json new
bob=$(field name <<< "$out")
[ -n "$alice" ] && [ -n "$bob" ] || fail "no names: '$alice' '$bob'"
echo "two accounts (@$alice, @$bob) in $((SECONDS - started)) s"

run alice --json send "@$bob" "hello bob"
[ "$(field state <<< "$out")" = sent ] || fail "first contact not sent: $out"
convo_alice=$(field convo <<< "$out")

run bob listen --seconds 15
grep -q '"text":"hello bob"' <<< "$out" || fail "bob did not get the first contact: $out"
convo_bob=$(field convo <<< "$out")
run bob accept "$convo_bob"
run bob --json send "$convo_bob" "hi alice"
[ "$(field state <<< "$out")" = sent ] || fail "bob's reply not sent: $out"

run alice listen --seconds 15
grep -q '"text":"hi alice"' <<< "$out" || fail "alice did not get the reply: $out"
run alice --json send "$convo_alice" "and back again"
run bob listen --seconds 15
grep -q '"text":"and back again"' <<< "$out" || fail "bob did not get the second text: $out"

run alice --json group create "@$bob"
group=$(field convo <<< "$out")
[ -n "$group" ] || fail "no group: $out"
run alice --json send "$group" "hello group"
[ "$(field state <<< "$out")" = sent ] || fail "group text not sent: $out"
run bob listen --seconds 15
grep -q '"text":"hello group"' <<< "$out" || fail "bob did not get the group text: $out"
echo "first contact, replies both ways and a group text through Tor"

# --- 4. the interface's tor events, and tor gone midway ------------------------
traces=$((traces + 1))
ui_trace=$traces
strace -f --seccomp-bpf -qq -yy -e trace=connect,listen,execve -o "$work/trace.$ui_trace" \
  "$cli" --profile "$work/carol" --service "$service" ui > "$work/ui.out" 2> "$work/err.$ui_trace" &
strace_pid=$!
children+=($strace_pid)
url=$(await_line "$work/ui.out" 30 '^http://127\.0\.0\.1:[0-9]+/\?token=') || fail "the ui printed no address"
base=${url%%/\?token=*}
token=${url##*token=}
curl -sN --max-time 300 "$base/bridge/events?token=$token" > "$work/events" &
children+=($!)
call() {
  curl -s --max-time 150 -H "X-Quillet-Token: $token" --data-binary "$1" "$base/bridge/call"
}
sleep 1
call '{"id":1,"method":"setTor","params":{"on":true}}' > /dev/null
await_line "$work/events" 10 '"event":"tor".*"state":"connecting"' > /dev/null ||
  fail "no tor connecting event: $(cat "$work/events")"
await_line "$work/events" 120 '"event":"tor".*"state":"ready"' > /dev/null ||
  fail "no tor ready event: $(cat "$work/events")"
reply=$(call '{"id":2,"method":"checkName","params":{"name":"carolina"}}')
grep -q '"result"' <<< "$reply" || fail "checkName through Tor failed: $reply"

ui_pid=$(pgrep -P "$strace_pid" | head -1)
children+=("$ui_pid")
tor_pid=$(pgrep -P "$ui_pid" -x tor) || fail "the ui's tor child was not found"
kill "$tor_pid"
# Gone, or a zombie: the ui reaps its tor only when the tunnel ends.
while [ -e "/proc/$tor_pid" ] && [ "$(cut -d' ' -f3 "/proc/$tor_pid/stat" 2>/dev/null)" != Z ]; do sleep 0.2; done
reply=$(call '{"id":3,"method":"checkName","params":{"name":"carolina"}}')
grep -q "Tor isn't connected" <<< "$reply" || fail "with tor gone: $reply"
echo "tor events reached the interface; with tor gone: Tor isn't connected"
# The ui stops on SIGTERM; strace ends with it.
kill "$ui_pid"
wait "$strace_pid" 2>/dev/null || true

# --- 5. the leak check ------------------------------------------------------
# One trace: the pids that became tor are left out (tor's own connections are
# its business); the ports listened on (the client's SOCKS listener, tor's
# SOCKS and control ports) are the only places the client may connect to.
# Prints the number of connect() calls checked, or the first one outside and
# fails. (A command that never needed the service has no tor and no ports.)
check_trace() {
  local trace=$1 tor_pids ports pid rest port count=0
  tor_pids=" $(grep -E '^[0-9]+ +execve\("[^"]*/tor"' "$trace" | cut -d' ' -f1 | tr '\n' ' ' || true) "
  ports=" $(grep -oE 'listen\([0-9]+<TCP:\[127\.0\.0\.1:[0-9]+\]>' "$trace" | grep -oE '[0-9]+\]>$' |
    tr -d ']>' | tr '\n' ' ' || true) "
  while read -r pid rest; do
    case "$tor_pids" in *" $pid "*) continue ;; esac
    port=$(grep -oE 'sin_port=htons\([0-9]+\), sin_addr=inet_addr\("127\.0\.0\.1"\)' <<< "$rest" |
      grep -oE '[0-9]+' | head -1 || true)
    if [ -z "$port" ] || [[ "$ports" != *" $port "* ]]; then
      echo "$rest"
      return 1
    fi
    count=$((count + 1))
  done < <(grep -E '^[0-9]+ +connect\(' "$trace")
  echo "$count"
}

checked=0
for ((i = 1; i <= traces; i++)); do
  n=$(check_trace "$work/trace.$i") || fail "trace.$i: a connection outside the tunnel: $n"
  checked=$((checked + n))
done
[ "$checked" -gt 0 ] || fail "the traces hold no connect() at all"
echo "leak check: $checked connect() calls in $traces client processes, all to the tunnel or tor's control port"

# The check itself: the same client sent straight to the devnet's own port
# must be caught.
direct=$(sed -n 's/^listening on /http:\/\//p' "$work/devnet.out")
strace -f --seccomp-bpf -qq -yy -e trace=connect,listen,execve -o "$work/trace.direct" \
  "$cli" --profile "$work/dave" --service "$direct" check somebody > /dev/null 2>&1 || true
if n=$(check_trace "$work/trace.direct"); then fail "the leak check missed a direct connection ($n calls)"; fi

requests=$(grep -c ' /api/' "$work/devnet.err" || true)
echo "requests that reached the service, all through Tor: $requests"
