# Part of scripts/demo: the PE road. Sourced by scripts/demo with bin, work, addr, thumb, talvex(), step(),
# result() and ok set; a failed check prints why and sets ok=1.

step "Making a sample PE32+ executable"
"$bin/mkpe" --pe32plus "$work/hello.exe"
ls -l "$work/hello.exe"

step "talvex sign (SHA-256, timestamped by the stub's test TSA)"
talvex sign -i "$work/hello.exe" -o "$work/hello-signed.exe" -s "$addr" --cert_hash "$thumb" \
  --desc "talvex demo" --desc_url "https://example.invalid/talvex-demo"

step "talvex sign --dual, onto its own path"
cp "$work/hello-signed.exe" "$work/hello-dual.exe"
talvex sign -i "$work/hello-dual.exe" -o "$work/hello-dual.exe" -s "$addr" --cert_hash "$thumb,$thumb" \
  --dual --nots

step "talvex sign --attach: a SHA-1 signature nested into the first one"
talvex sign -i "$work/hello-signed.exe" -o "$work/hello-attached.exe" -s "$addr" --cert_hash "$thumb" \
  --hash sha1 --attach

step "osslsigncode verify -CAfile <stub root>"
verify() {
  osslsigncode verify -CAfile "$work/mirelle/root.pem" -TSA-CAfile "$work/mirelle/root.pem" -in "$1" >"$work/verify.txt" 2>&1
}
for f in hello-signed.exe hello-dual.exe hello-attached.exe; do
  if verify "$work/$f"; then
    n=$(sed -n 's/^Number of verified signatures: //p' "$work/verify.txt")
    ts=$(grep -c 'Timestamp Server Signature verification: ok' "$work/verify.txt" || true)
    echo "$f: verified, $n signature(s), $ts timestamp(s)"
  else
    echo "$f: NOT verified"
    tail -5 "$work/verify.txt"
    ok=1
  fi
done

step "talvex remove"
talvex remove -i "$work/hello-signed.exe" -o "$work/hello-unsigned.exe"
if verify "$work/hello-unsigned.exe"; then
  echo "hello-unsigned.exe: still signed (unexpected)"
  ok=1
else
  echo "hello-unsigned.exe: osslsigncode finds no signature"
fi
if cmp -s "$work/hello.exe" "$work/hello-unsigned.exe"; then
  echo "hello-unsigned.exe is byte for byte the original"
else
  echo "hello-unsigned.exe differs from the original"
  ok=1
fi

result "hello-signed.exe (SHA-256 + RFC 3161 timestamp)"
result "hello-dual.exe (SHA-256 + nested SHA-1, --dual, no timestamp)"
result "hello-attached.exe (hello-signed.exe + a SHA-1 signature nested with --attach)"
