# Part of scripts/demo: timestamps added and removed by talvex through tsa-stub, judged by osslsigncode.
# Sourced by scripts/demo with bin, work, addr, thumb, talvex(), step(), result() and ok set.

step "Starting tsa-stub (state in $work/tsa)"
mkfifo "$work/tsa.out"
"$bin/tsa-stub" --listen 127.0.0.1:0 --state "$work/tsa" >"$work/tsa.out" 2>"$work/tsa.err" &
tsa_pid=$!
trap 'kill "$tsa_pid" 2>/dev/null || true; wait "$tsa_pid" 2>/dev/null || true; cleanup' EXIT
exec 4<"$work/tsa.out"
if ! read -r -t 30 tsa_first <&4 || [[ "$tsa_first" != "listening on 127.0.0.1:"* ]]; then
  echo "tsa-stub did not start:" >&2
  cat "$work/tsa.err" >&2
  exit 1
fi
cat <&4 >/dev/null &
tsa_url="http://${tsa_first#listening on }"
echo "tsa-stub is listening on $tsa_url (root: $work/tsa/tsa-root.pem)"
# talvex trusts timestamp authorities of the system's CA bundle plus this file.
export TALVEX_TSA_CAFILE="$work/tsa/tsa-root.pem"

step "talvex sign --dual --nots (SHA-1 outside, SHA-256 nested, no timestamps yet)"
"$bin/mkpe" --pe32plus "$work/stamp-me.exe"
talvex sign -i "$work/stamp-me.exe" -o "$work/stamp-me.exe" -s "$addr" --cert_hash "$thumb,$thumb" \
  --hash sha1 --dual --nots

step "talvex timestamp -t \"<legacy URL>,<RFC 3161 URL>\""
talvex timestamp -i "$work/stamp-me.exe" -o "$work/hello-timestamped.exe" \
  -t "$tsa_url/authenticode,$tsa_url/rfc3161"
echo "tsa-stub requests:"; sed 's/^/  /' "$work/tsa/requests"

step "talvex remove --ts"
talvex remove --ts -i "$work/hello-timestamped.exe" -o "$work/hello-untimestamped.exe"

step "osslsigncode verify -CAfile <mirelle root> -TSA-CAfile <tsa root>"
for f in hello-timestamped.exe hello-untimestamped.exe; do
  if osslsigncode verify -CAfile "$work/mirelle/root.pem" -TSA-CAfile "$work/tsa/tsa-root.pem" -in "$work/$f" \
      >"$work/verify-ts.txt" 2>&1; then
    n=$(sed -n 's/^Number of verified signatures: //p' "$work/verify-ts.txt")
    ts=$(grep -c 'Timestamp Server Signature verification: ok' "$work/verify-ts.txt" || true)
    echo "$f: verified, $n signature(s), $ts timestamp(s)"
    want=2; [ "$f" = hello-untimestamped.exe ] && want=0
    if [ "$n" != 2 ] || [ "$ts" != "$want" ]; then echo "  expected 2 signature(s) and $want timestamp(s)"; ok=1; fi
  else
    echo "$f: NOT verified"
    tail -5 "$work/verify-ts.txt"
    ok=1
  fi
done

step "A lying timestamp authority (tsa-fault = wrong-nonce) is refused"
echo wrong-nonce >"$work/tsa/tsa-fault"
if talvex timestamp -i "$work/stamp-me.exe" -o "$work/refused.exe" -t "$tsa_url/authenticode,$tsa_url/rfc3161"; then
  echo "accepted (unexpected)"; ok=1
elif [ -e "$work/refused.exe" ]; then
  echo "an output was left behind"; ok=1
else
  echo "refused with exit 1, no output written"
fi
rm -f "$work/tsa/tsa-fault"

result "hello-timestamped.exe (SHA-1 + nested SHA-256; legacy and RFC 3161 timestamps from tsa-stub)"
result "hello-untimestamped.exe (the same after remove --ts)"
