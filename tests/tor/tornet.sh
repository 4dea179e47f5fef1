# A private Tor network on 127.0.0.1, for tests. Source this file, then:
#
#   tornet_start DIR [RELAYS]   three directory authorities and RELAYS further
#                               relays (default 3), all on free loopback ports,
#                               in test-network mode; returns once a consensus
#                               lists every relay as a hidden-service directory.
#                               Writes DIR/client.torrc: the options that point a
#                               tor client or onion service at this network.
#   tornet_start_retrying DIR [RELAYS]  the same, again with other ports when
#                               one was taken before tor could bind it.
#   tornet_stop                 ends every tor tornet_start started.
#
# Keys are made at start (tor-gencert for the authorities' v3 keys), so no
# key is kept in the repository. Each tor is also told to exit when the
# shell that started it exits (__OwningControllerProcess), so a test killed
# outright leaves no relay running.

TORNET_PIDS=()

# Prints N loopback TCP ports no socket uses (from /proc/net/tcp*), all
# different, below the system's range for outgoing connections. Another
# program may take one before tor binds it; tornet_start then fails with
# tor's bind error, and tornet_start_retrying tries with other ports.
tornet_free_ports() {
  local n=$1 used=" " port picked=() local_address
  # The local port is the hex after the last ':' of the second column.
  while read -r _ local_address _; do
    [[ "$local_address" == *:* ]] && used+="$((16#${local_address##*:})) "
  done < <(cat /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  local low high
  read -r low high < /proc/sys/net/ipv4/ip_local_port_range
  [ "$low" -gt 12000 ] || low=32768
  while [ ${#picked[@]} -lt "$n" ]; do
    port=$((10000 + RANDOM % (low - 10000)))
    case "$used" in *" $port "*) continue ;; esac
    used+="$port "
    picked+=("$port")
  done
  echo "${picked[@]}"
}

# The options every node of the network shares: test-network mode with
# short voting intervals, so the first consensus comes within seconds.
tornet_common() {
  cat <<EOF
TestingTorNetwork 1
TestingV3AuthInitialVotingInterval 10
TestingV3AuthInitialVoteDelay 2
TestingV3AuthInitialDistDelay 2
TestingV3AuthVotingStartOffset 0
V3AuthVotingInterval 10
V3AuthVoteDelay 2
V3AuthDistDelay 2
AssumeReachable 1
ClientUseIPv6 0
EOF
  cat "$TORNET_DIR/authorities"
}

tornet_start() {
  TORNET_DIR=$1
  local relays=${2:-3} auths=3 i node ports orport dirport
  mkdir -p "$TORNET_DIR"
  : > "$TORNET_DIR/authorities"
  read -r -a ports <<< "$(tornet_free_ports $((2 * auths + relays)))"

  # Authorities: v3 keys, then the relay fingerprint tor derives for each.
  for ((i = 0; i < auths; i++)); do
    node=$TORNET_DIR/auth$i
    orport=${ports[2 * i]}
    dirport=${ports[2 * i + 1]}
    mkdir -p "$node/keys"
    chmod 700 "$node"
    echo "" | tor-gencert --create-identity-key --passphrase-fd 0 -m 12 -a "127.0.0.1:$dirport" \
      -i "$node/keys/authority_identity_key" -s "$node/keys/authority_signing_key" \
      -c "$node/keys/authority_certificate" > "$node/gencert.log" 2>&1 || {
      cat "$node/gencert.log" >&2
      return 1
    }
    local v3ident fingerprint
    v3ident=$(awk '/^fingerprint / { print $2 }' "$node/keys/authority_certificate")
    fingerprint=$(tor --list-fingerprint --DataDirectory "$node" --ORPort "127.0.0.1:$orport" \
      --Nickname "auth$i" --ignore-missing-torrc -f /dev/null --defaults-torrc /dev/null 2>/dev/null |
      awk -v n="auth$i" '$1 == n { $1 = ""; gsub(/ /, ""); print }')
    [ -n "$v3ident" ] && [ -n "$fingerprint" ] || { echo "tornet: no keys for auth$i" >&2; return 1; }
    echo "DirAuthority auth$i orport=$orport no-v2 v3ident=$v3ident 127.0.0.1:$dirport $fingerprint" \
      >> "$TORNET_DIR/authorities"
    cat > "$node/torrc.node" <<EOF
Nickname auth$i
AuthoritativeDirectory 1
V3AuthoritativeDirectory 1
ORPort 127.0.0.1:$orport
DirPort 127.0.0.1:$dirport
EOF
  done
  # Every authority's configuration names all of them.
  for ((i = 0; i < auths; i++)); do
    node=$TORNET_DIR/auth$i
    { tornet_common; cat "$node/torrc.node"; } > "$node/torrc"
  done

  for ((i = 0; i < relays; i++)); do
    node=$TORNET_DIR/relay$i
    mkdir -p "$node"
    chmod 700 "$node"
    { tornet_common; echo "Nickname relay$i"; echo "ORPort 127.0.0.1:${ports[2 * auths + i]}"; } > "$node/torrc"
  done

  # Every node relays, none is an exit (onion services need none), and the
  # authorities give every relay the flags onion-service paths need.
  for node in "$TORNET_DIR"/auth[0-9]* "$TORNET_DIR"/relay[0-9]*; do
    cat >> "$node/torrc" <<EOF
DataDirectory $node
Address 127.0.0.1
SocksPort 0
ExitRelay 0
ExitPolicy reject *:*
ContactInfo tornet
TestingDirAuthVoteGuard *
TestingDirAuthVoteHSDir *
TestingDirAuthVoteExit *
PathsNeededToBuildCircuits 0.25
Log notice file $node/notice.log
RunAsDaemon 0
ShutdownWaitLength 0
__OwningControllerProcess $$
EOF
    tor --ignore-missing-torrc --defaults-torrc /dev/null -f "$node/torrc" > "$node/stdout.log" 2>&1 &
    TORNET_PIDS+=($!)
  done

  tornet_common > "$TORNET_DIR/client.torrc"

  # Ready when an authority serves a consensus that lists every relay with the
  # HSDir flag (onion services publish to those).
  local want=$((auths + relays)) deadline=$((SECONDS + 180)) have=0
  while [ $SECONDS -lt $deadline ]; do
    for pid in "${TORNET_PIDS[@]}"; do
      kill -0 "$pid" 2>/dev/null || { echo "tornet: a tor exited; see $TORNET_DIR/*/notice.log" >&2; return 1; }
    done
    have=$(tornet_hsdirs)
    [ "${have:-0}" -ge "$want" ] && return 0
    sleep 1
  done
  echo "tornet: no consensus with $want relays after 180 s (had ${have:-0})" >&2
  return 1
}

# tornet_start, up to three times with fresh ports and keys when a tor
# cannot bind its port (another program took it meanwhile).
tornet_start_retrying() {
  local attempt
  for attempt in 1 2 3; do
    tornet_start "$@" && return 0
    tornet_stop
    grep -qs "Failed to bind" "$1"/*/notice.log || return 1
    rm -rf "$1"
    echo "tornet: a port was taken; trying again" >&2
  done
  return 1
}

# The number of relays with the HSDir flag in the newest consensus an
# authority has written.
tornet_hsdirs() {
  local c=$TORNET_DIR/auth0/cached-consensus
  [ -f "$c" ] || { echo 0; return; }
  grep -c '^s .*HSDir' "$c"
}

tornet_stop() {
  local pid
  for pid in "${TORNET_PIDS[@]}"; do kill "$pid" 2>/dev/null; done
  for pid in "${TORNET_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  TORNET_PIDS=()
}
