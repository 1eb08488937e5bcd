# Part of scripts/demo: the trust check and catalogs. Sourced by scripts/demo with bin, work, addr, thumb,
# talvex(), step(), result() and ok set; a failed check prints why and sets ok=1.

step "Trusting the stand-in's root: winplat-admin import into ROOT"
openssl pkcs12 -export -nokeys -in "$work/mirelle/root.pem" -out "$work/stub-root.p12" -passout pass:demo
printf 'demo\n' >"$work/stub-root.pw"
"$bin/winplat-admin" import "$work/stub-root.p12" --password-file "$work/stub-root.pw" --store ROOT

step "OS=Windows_NT talvex verify: a signed image, then an unsigned one"
if OS=Windows_NT talvex verify "$work/hello-signed.exe"; then
  echo "hello-signed.exe: verified (exit 0)"
else
  echo "hello-signed.exe: NOT verified"
  ok=1
fi
if OS=Windows_NT talvex verify "$work/hello.exe"; then
  echo "hello.exe: verified, but it carries no signature"
  ok=1
else
  echo "hello.exe: refused (exit 1), as an unsigned file must be"
fi

step "winplat-admin makecat: a catalog of an image and a script, signed through the platform"
printf 'Write-Host "talvex demo"\r\n' >"$work/setup.ps1"
"$bin/winplat-admin" makecat "$work/demo.cat" "$work/hello.exe" "$work/setup.ps1"
talvex sign -i "$work/demo.cat" -o "$work/demo-signed.cat" -s "$addr" --cert_hash "$thumb" --nots
for member in hello.exe setup.ps1; do
  if osslsigncode verify -CAfile "$work/mirelle/root.pem" -catalog "$work/demo-signed.cat" -in "$work/$member" \
    >"$work/verify.txt" 2>&1; then
    echo "$member: osslsigncode verify -catalog ok"
  else
    echo "$member: NOT verified through the catalog"
    tail -3 "$work/verify.txt"
    ok=1
  fi
done

step "The catalog in the catalog database: winplat-admin verify finds it for the unsigned image"
"$bin/winplat-admin" addcat "$work/demo-signed.cat"
"$bin/winplat-admin" verify "$work/hello.exe" || ok=1

result "talvex verify (OS=Windows_NT): signed image trusted, unsigned refused"
result "demo-signed.cat (made by winplat-admin makecat): members verified by osslsigncode and the trust check"
