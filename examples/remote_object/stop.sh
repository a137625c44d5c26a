#!/usr/bin/env bash
# Ends the example server with SIGTERM and with SIGINT, over local RPC and
# over TCP: each time it must exit with 0 within two seconds and leave no
# endpoint behind. Usage: stop.sh <folder of the programs>
set -euo pipefail
bin=$1
folder=$(mktemp -d)
export XDG_RUNTIME_DIR=$folder
trap 'rm -rf "$folder"' EXIT

stop() {
  local signal=$1 transport=$2
  # Its input stays open: only the signal may end it.
  coproc SERVER { exec "$bin/remote_server" "$transport"; }
  local pid=$SERVER_PID line
  read -r line <&"${SERVER[0]}"
  local where=${line#serving }
  local client=(--local="$where")
  [[ $transport == --tcp=* ]] && client=(--tcp="$where")
  "$bin/remote_client" "${client[@]}" >/dev/null
  kill "-$signal" "$pid"
  local waited=0
  while kill -0 "$pid" 2>/dev/null && ((waited < 20)); do
    sleep 0.1
    waited=$((waited + 1))
  done
  if kill -0 "$pid" 2>/dev/null; then
    echo "remote_server $transport still runs 2 s after SIG$signal"
    kill -KILL "$pid"
    exit 1
  fi
  local status=0
  wait "$pid" || status=$?
  if ((status != 0)); then
    echo "remote_server $transport exited with $status after SIG$signal"
    exit 1
  fi
  if "$bin/remote_client" "${client[@]}" >/dev/null 2>&1; then
    echo "remote_server $transport left its endpoint behind after SIG$signal"
    exit 1
  fi
  if [[ $transport == --local=* ]] && compgen -G "$folder/kesthub/*.sock" >/dev/null; then
    echo "remote_server $transport left its socket file after SIG$signal"
    exit 1
  fi
  echo "SIG$signal $transport: exit 0"
}

for signal in TERM INT; do
  stop "$signal" --local=example-stop
  stop "$signal" --tcp=0
done
