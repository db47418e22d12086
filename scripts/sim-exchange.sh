# Sourced by the run and measurement scripts: starts the simulated exchange (built in $BUILD) on free
# ports with the given options, stops it when the script exits, and reads its ports.
#   start_exchange [OPTIONS...]; exchange_port spot|usdm|coinm; point_at_spot (the QMT_BINANCE_SPOT_*
#   addresses at it); stop_exchange (what the exit trap runs: a script with a trap of its own calls it)
start_exchange() {
  PORTS_FILE=$(mktemp)
  "$BUILD"/tools/qmt-sim-exchange --quiet "$@" >"$PORTS_FILE" &
  EXCHANGE=$!
  trap stop_exchange EXIT
  for _ in $(seq 100); do [[ -s $PORTS_FILE ]] && break; sleep 0.05; done
}
exchange_port() { sed -n "s/.* $1=\([0-9]*\).*/\1/p" "$PORTS_FILE"; }
stop_exchange() {
  kill "$EXCHANGE" 2>/dev/null || true
  wait "$EXCHANGE" 2>/dev/null || true
  rm -f "$PORTS_FILE"
}
point_at_spot() {
  local p
  p=$(exchange_port spot)
  export QMT_BINANCE_SPOT_REST=http://127.0.0.1:$p QMT_BINANCE_SPOT_STREAM=ws://127.0.0.1:$p
  export QMT_BINANCE_SPOT_WS_API=ws://127.0.0.1:$p/ws-api/v3
}
