# Part of scripts/demo: signing through the virtual-signing server (pellion-stub) with talvex pellion, with
# the stub's own certificate and with a certificate another operator shared (that owner played by the Python
# client of the protocol). Sourced by scripts/demo with root, bin, work, talvex(), step(), result() and ok
# set; a failed check prints why and sets ok=1.

step "Starting pellion-stub (state in $work/pellion)"
mkfifo "$work/pellion.out"
"$bin/pellion-stub" --listen 127.0.0.1:0 --state "$work/pellion" --hold-ms 300 \
  >"$work/pellion.out" 2>"$work/pellion.err" &
pellion_pid=$!
# Stopped with everything else when the demo ends, whatever happens before the end of this part.
prev_exit=$(trap -p EXIT)
prev_exit=${prev_exit#"trap -- '"}
prev_exit=${prev_exit%"' EXIT"}
trap 'kill "$pellion_pid" 2>/dev/null || true; wait "$pellion_pid" 2>/dev/null || true; '"$prev_exit" EXIT
exec 5<"$work/pellion.out"
if ! read -r -t 30 pellion_first <&5 || [[ "$pellion_first" != "listening on 127.0.0.1:"* ]]; then
  echo "pellion-stub did not start:" >&2
  cat "$work/pellion.err" >&2
  exit 1
fi
cat <&5 >/dev/null &
paddr=${pellion_first#listening on }
pstate=$work/pellion
op=$(cat "$pstate/operator.sha1")
echo "pellion-stub is listening on $paddr (plaintext gRPC, loopback only)"

step "The stub's ready operator into this user's MY store (winplat-admin import)"
"$bin/winplat-admin" import "$pstate/operator.p12" --password-file "$pstate/operator.pass"

if [ ! -f "$work/sample.cab" ]; then
  mkdir -p "$work/pellion-cab" && printf 'talvex demo\n' >"$work/pellion-cab/readme.txt"
  (cd "$work/pellion-cab" && gcab -c "$work/sample.cab" readme.txt)
fi
[ -f "$work/hello.exe" ] || "$bin/mkpe" --pe32plus "$work/hello.exe"

step "talvex pellion hello.exe (the stub's own certificate, SHA-256, timestamped)"
talvex pellion -i "$work/hello.exe" -o "$work/hello-pellion.exe" -s "$paddr" -u "$op" \
  --cert_hash "$(cat "$pstate/signer.sha1")"

step "talvex pellion sample.cab --dual --nots"
signer=$(cat "$pstate/signer.sha1")
talvex pellion -i "$work/sample.cab" -o "$work/sample-pellion.cab" -s "$paddr" -u "$op" \
  --cert_hash "$signer,$signer" --hash sha1 --dual --nots

step "A certificate shared by another operator: operator2 shares it, its owner approves the request"
py=(/usr/bin/python3 "$root/tests/support/pellion_client.py" --proto "$root/proto" --server "$paddr"
    --state "$pstate")
shared=$("${py[@]}" share --owner operator2 --to operator --credential shared)
echo "shared certificate $shared"
"${py[@]}" owner --as operator2 --credential shared --count 1 --seconds 60 >"$work/owner.txt" 2>&1 &
owner_pid=$!
talvex pellion -i "$work/hello.exe" -o "$work/hello-shared.exe" -s "$paddr" -u "$op" --cert_hash "$shared" \
  --cert_from share
wait "$owner_pid" || true
sed 's/^/  owner: /' "$work/owner.txt"

step "osslsigncode verify -CAfile <pellion-stub root>"
for f in hello-pellion.exe sample-pellion.cab hello-shared.exe; do
  if osslsigncode verify -CAfile "$pstate/root.pem" -TSA-CAfile "$pstate/root.pem" -in "$work/$f" \
      >"$work/verify-pellion.txt" 2>&1; then
    n=$(sed -n 's/^Number of verified signatures: //p' "$work/verify-pellion.txt")
    ts=$(grep -c 'Timestamp Server Signature verification: ok' "$work/verify-pellion.txt" || true)
    echo "$f: osslsigncode verify ok, $n signature(s), $ts timestamp(s)"
  else
    echo "$f: NOT verified"
    tail -5 "$work/verify-pellion.txt"
    ok=1
  fi
done
echo "pellion-stub calls:"; sed 's/^/  /' "$pstate/requests"

kill "$pellion_pid" 2>/dev/null || true
wait "$pellion_pid" 2>/dev/null || true
exec 5<&-
result "hello-pellion.exe (talvex pellion, pellion-stub's certificate, timestamped)"
result "sample-pellion.cab (talvex pellion, SHA-1 + nested SHA-256)"
result "hello-shared.exe (talvex pellion, a certificate shared by operator2, approved by its owner)"
