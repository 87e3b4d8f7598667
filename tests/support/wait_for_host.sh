# Sourced by the shell tests. wait_for_host PID FILE waits for the host
# started as PID, its output going to FILE, to print its ready lines (it must
# have a metrics listener), and sets base and metrics to the first public
# listener and the metrics listener, each as http://ADDR:PORT. Calls fail,
# which the test defines, when the host ends first or prints no such lines
# within a minute (a bound for a host that hangs, not a measure: on a loaded
# machine a start has taken more than ten seconds).
wait_for_host() {
  local until=$((SECONDS + 60))
  while ((SECONDS < until)); do
    grep -q '^metrics on ' "$2" && break
    kill -0 "$1" 2>/dev/null || fail "the host ended: $(cat "$2")"
    sleep 0.05
  done
  base=$(sed -n 's|^listening on \(http://[^/]*\)/.*|\1|p' "$2" | head -n 1)
  metrics=$(sed -n 's|^metrics on \(http://[^/]*\)/metrics$|\1|p' "$2")
  [ -n "$base" ] && [ -n "$metrics" ] || fail "no ready lines: $(cat "$2")"
}
