#!/usr/bin/env bash
# Runs the query server and client against each other over local RPC.
# Usage: run.sh <folder of the programs> [records]
set -euo pipefail
bin=$1
records=${2:-10000}
folder=$(mktemp -d)
# The local endpoints live in a folder of this run only.
export XDG_RUNTIME_DIR=$folder
trap 'rm -rf "$folder"' EXIT
coproc SERVER { exec "$bin/query_server" --local=example-catalogue "--records=$records"; }
read -r line <&"${SERVER[0]}"
"$bin/query_client" "--local=${line#serving }"
# Closing its input ends the server.
exec {SERVER[1]}>&-
wait "$SERVER_PID"
