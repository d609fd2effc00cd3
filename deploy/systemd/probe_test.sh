#!/usr/bin/env bash
# The start probe against real processes: it passes for a service that serves "/", and fails
# for one whose port another process holds (even one that answers "/" with 200), for a process
# that has ended, and for an address without a port.
#   usage: probe_test.sh path/to/quorvel
set -uo pipefail
bin=$1
probe="$(dirname "$0")/quorvel-probe"
work=$(mktemp -d)
pids=()   # the services, stopped as usual with SIGINT
other=()  # the HTTP server holding a port
trap 'kill -INT "${pids[@]}" 2>/dev/null; kill "${other[@]}" 2>/dev/null; wait; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# A service on a port of its own, listening on every interface.
own=$(free_port)
EV_HTTP=:$own "$bin" 2>"$work/own.log" &
serving=$!
pids+=($serving)
# Another HTTP server holds a port first; the service started on it runs on without a listener.
held=$(free_port)
python3 -m http.server --bind 127.0.0.1 "$held" --directory "$work" >/dev/null 2>&1 &
other+=($!)
for _ in $(seq 50); do curl -s -o /dev/null "http://127.0.0.1:$held/" && break; sleep 0.1; done
EV_HTTP=127.0.0.1:$held "$bin" 2>"$work/held.log" &
blocked=$!
pids+=($blocked)
# A process that has ended.
sleep 0 &
ended=$!
wait $ended

fail=0
#      name                  EV_HTTP              pid        want
while read -r name addr pid want; do
  PROBE_TIMEOUT=2 EV_HTTP=$addr "$probe" "$pid" 2>"$work/probe.err"
  got=$?
  if [ "$got" -ne "$want" ]; then
    echo "FAIL $name: probe exited $got, want $want"; cat "$work/probe.err"; fail=1
  else
    echo "ok   $name: exit $got $(cat "$work/probe.err")"
  fi
done <<CASES
serving              :$own                $serving   0
port-held-by-another 127.0.0.1:$held      $blocked   1
process-ended        127.0.0.1:$own       $ended     1
no-port              127.0.0.1            $serving   1
CASES
# The held port really answered "/" all along: the probe did not fail for want of an answer.
curl -sf -o /dev/null "http://127.0.0.1:$held/" || { echo "FAIL the held port stopped answering"; fail=1; }
exit $fail
