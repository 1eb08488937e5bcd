# Part of scripts/demo: cabinets and installer packages. Sourced by scripts/demo with bin, work, addr, thumb,
# talvex(), step(), result() and ok set; a failed check prints why and sets ok=1.

verify_cm() {
  osslsigncode verify -CAfile "$work/mirelle/root.pem" -TSA-CAfile "$work/mirelle/root.pem" -in "$1" \
    >"$work/verify.txt" 2>&1
}
report_cm() {
  if verify_cm "$work/$1"; then
    n=$(sed -n 's/^Number of verified signatures: //p' "$work/verify.txt")
    ts=$(grep -c 'Timestamp Server Signature verification: ok' "$work/verify.txt" || true)
    echo "$1: osslsigncode verify ok, $n signature(s), $ts timestamp(s)"
  else
    echo "$1: NOT verified"
    tail -5 "$work/verify.txt"
    ok=1
  fi
}

step "Making a sample cabinet (gcab) and installer package (msibuild)"
mkdir -p "$work/cab-src"
printf 'talvex demo\n' >"$work/cab-src/readme.txt"
head -c 200000 /dev/urandom >"$work/cab-src/data.bin"
(cd "$work/cab-src" && gcab -c "$work/sample.cab" readme.txt data.bin)
msibuild "$work/sample.msi" -s "talvex demo" "talvex" ";1033" "{6F1C5A0E-3B0D-4E51-9B7A-2A9B1D6C0E13}"
msibuild "$work/sample.msi" -a Sample.cab "$work/sample.cab"
ls -l "$work/sample.cab" "$work/sample.msi"

step "talvex sign sample.cab (SHA-256, timestamped)"
talvex sign -i "$work/sample.cab" -o "$work/sample-signed.cab" -s "$addr" --cert_hash "$thumb"

step "talvex sign sample.msi --dual, onto its own copy's path"
cp "$work/sample.msi" "$work/sample-signed.msi"
talvex sign -i "$work/sample-signed.msi" -o "$work/sample-signed.msi" -s "$addr" --cert_hash "$thumb,$thumb" --dual

step "osslsigncode verify -CAfile <stub root>"
report_cm sample-signed.cab
report_cm sample-signed.msi

step "talvex remove on the cabinet"
talvex remove -i "$work/sample-signed.cab" -o "$work/sample-unsigned.cab"
if cmp -s "$work/sample.cab" "$work/sample-unsigned.cab"; then
  echo "sample-unsigned.cab is byte for byte the original"
else
  echo "sample-unsigned.cab differs from the original"
  ok=1
fi

result "sample-signed.cab (SHA-256 + RFC 3161 timestamp)"
result "sample-signed.msi (SHA-256 + nested SHA-1, both timestamped, signed in place)"

# The timestamp step uses the tsa-stub that 20-timestamp.sh starts (tsa_url, TALVEX_TSA_CAFILE).
if [ -n "${tsa_url:-}" ]; then
  step "talvex timestamp on a cabinet signed without one (tsa-stub, as in the timestamp part)"
  talvex sign -i "$work/sample.cab" -o "$work/sample-nots.cab" -s "$addr" --cert_hash "$thumb" --nots
  talvex timestamp -i "$work/sample-nots.cab" -o "$work/sample-timestamped.cab" \
    -t "$tsa_url/authenticode,$tsa_url/rfc3161"

  step "osslsigncode verify -CAfile <mirelle root> -TSA-CAfile <tsa root>"
  if osslsigncode verify -CAfile "$work/mirelle/root.pem" -TSA-CAfile "$work/tsa/tsa-root.pem" \
      -in "$work/sample-timestamped.cab" >"$work/verify-cab-ts.txt" 2>&1; then
    n=$(sed -n 's/^Number of verified signatures: //p' "$work/verify-cab-ts.txt")
    ts=$(grep -c 'Timestamp Server Signature verification: ok' "$work/verify-cab-ts.txt" || true)
    echo "sample-timestamped.cab: osslsigncode verify ok, $n signature(s), $ts timestamp(s)"
    if [ "$n" != 1 ] || [ "$ts" != 1 ]; then echo "  expected 1 signature and 1 timestamp"; ok=1; fi
  else
    echo "sample-timestamped.cab: NOT verified"
    tail -5 "$work/verify-cab-ts.txt"
    ok=1
  fi
  result "sample-timestamped.cab (signed with --nots, then an RFC 3161 timestamp from tsa-stub by talvex timestamp)"
else
  echo "no tsa-stub running (scripts/demo.d/20-timestamp.sh): the cabinet timestamp step is left out"
fi
