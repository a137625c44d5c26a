#!/usr/bin/env bash
# Runs the example server and client against each other, over local RPC
# and then over TCP on loopback. Usage: run.sh <folder of the programs>
set -euo pipefail
bin=$1
folder=$(mktemp -d)
# The local endpoints live in a folder of this run only.
export XDG_RUNTIME_DIR=$folder
trap 'rm -rf "$folder"' EXIT

run() {
  coproc SERVER { exec "$bin/remote_server" "$1"; }
  local line
  read -r line <&"${SERVER[0]}"
  local where=${line#serving }
  if [[ $1 == --tcp=* ]]; then
    "$bin/remote_client" "--tcp=$where"
  else
    "$bin/remote_client" "--local=$where"
  fi
  # Closing its input ends the server.
  exec {SERVER[1]}>&-
  wait "$SERVER_PID"
}

run --local=example-counter
run --tcp=0
