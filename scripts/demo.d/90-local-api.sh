# Part of scripts/demo: dastrin's local API. Sourced by scripts/demo with root, bin, work, step() and ok set;
# a failed check prints why and sets ok=1. Starts dastrin on a free loopback port and calls one operation of
# each of its five services from an independent client (Debian's gRPC for Python, stubs made from proto/).

step "dastrin: local API on a free loopback port"
# Its folder: configuration file, audit database, and the bin folder with the programs it runs.
mkdir -p "$work/dastrin/bin"
ln -sf "$bin/talvex" "$work/dastrin/bin/talvex"
mkfifo "$work/dastrin.out"
DASTRIN_LISTEN=127.0.0.1:0 "$bin/dastrin" -config "$work/dastrin/config.xml" -dbPath "$work/dastrin/dastrin.db" \
  -binPath "$work/dastrin/bin" >"$work/dastrin.out" 2>"$work/dastrin.err" &
dastrin_pid=$!
exec 4<"$work/dastrin.out"
api_addr=""
while read -r -t 30 line <&4; do
  if [[ "$line" == *"listening on "* ]]; then
    api_addr=${line##*listening on }
    break
  fi
done
if [ -z "$api_addr" ]; then
  echo "dastrin did not start:"
  cat "$work/dastrin.err"
  ok=1
else
  cat <&4 >/dev/null &
  echo "dastrin is listening on $api_addr"
  step "Python gRPC client: one operation of each service"
  mkdir -p "$work/pyapi"
  if /usr/bin/python3 -m grpc_tools.protoc -I "$root/proto" --python_out="$work/pyapi" \
       --grpc_python_out="$work/pyapi" "$root"/proto/*.proto &&
     /usr/bin/python3 -s -B "$root/tests/dastrin/api/local_api_client.py" "$work/pyapi" "$api_addr" UNIMPLEMENTED; then
    echo "every service answered, with Unimplemented for operations not built yet"
  else
    echo "the local API did not answer as expected"
    ok=1
  fi
fi
kill "$dastrin_pid" 2>/dev/null || true
wait "$dastrin_pid" 2>/dev/null || true
exec 4<&-
