# Part of scripts/demo: Tarlow signs a PE image, a cabinet and an installer package by a dual rule, with a key of
# the user's own store and timestamps from tsa-stub; osslsigncode judges them and Tarlow verify reports them.
# Sourced by scripts/demo with bin, work, tsa_url (20-timestamp.sh), step(), result() and ok set.

step "A local code-signing certificate for Tarlow: its key into MY, its root and the TSA's root into ROOT"
pki="$work/tarlow-pki"
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$pki/root.key" -out "$pki/root.pem" -days 30 \
  -subj "/CN=Tarlow Demo Root" -addext basicConstraints=critical,CA:true -addext keyUsage=critical,keyCertSign \
  2>/dev/null
openssl req -newkey rsa:2048 -nodes -keyout "$pki/leaf.key" -out "$pki/leaf.csr" -subj "/CN=Tarlow Demo Publisher" \
  2>/dev/null
printf 'basicConstraints=CA:false\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' >"$pki/ext"
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial -days 30 \
  -extfile "$pki/ext" -out "$pki/leaf.pem" 2>/dev/null
printf 'demo\n' >"$pki/pw"
openssl pkcs12 -export -inkey "$pki/leaf.key" -in "$pki/leaf.pem" -passout file:"$pki/pw" -out "$pki/leaf.p12"
"$bin/winplat-admin" import "$pki/leaf.p12" --password-file "$pki/pw"
"$bin/winplat-admin" add-cert "$pki/root.pem" --store ROOT
"$bin/winplat-admin" add-cert "$work/tsa/tsa-root.pem" --store ROOT
tarlow_thumb=$(openssl x509 -in "$pki/leaf.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')

step "Tarlow sign /r Dual: SHA-1 with a legacy timestamp carrying SHA-256 with an RFC 3161 timestamp"
sign_appdata="$work/appdata-sign"
mkdir -p "$sign_appdata/Orvalmark/Zembra"
cat >"$sign_appdata/Orvalmark/Zembra/Config.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<CONFIG FileExts="*.exe;*.dll;*.sys;*.cat;*.cab;*.msi;">
  <RULES>
    <Rule Name="Dual" Cert="$tarlow_thumb" Sha2Cert="$tarlow_thumb" Desc="Tarlow demo" InfoUrl="https://example.com"
          Timestamp="DigiCert" FileExts="*.exe;*.cab;*.msi" EnumSubDir="false" SkipSigned="false" Time=""/>
  </RULES>
</CONFIG>
XML
"$bin/mkpe" --pe32plus "$work/tarlow-app.exe"
cp "$work/sample.cab" "$work/tarlow-sample.cab"
cp "$work/sample.msi" "$work/tarlow-sample.msi"
tarlow() {
  (cd "$work" && env APPDATA="$sign_appdata" TARLOW_TSA_SERVERS="DigiCert=$tsa_url/authenticode,$tsa_url/rfc3161" \
    no_proxy=127.0.0.1 NO_PROXY=127.0.0.1 "$bin/Tarlow" "$@")
}
if tarlow sign /r Dual /f "tarlow-app.exe,tarlow-sample.cab,tarlow-sample.msi"; then
  echo "Tarlow sign: every file signed (exit code 0)"
else
  echo "Tarlow sign: exit code $? (the number of files that failed)"
  ok=1
fi
echo "The day's log:"
sed 's/^/  /' "$sign_appdata/Orvalmark/Zembra/Log/"C*.log

step "osslsigncode verify -CAfile <demo root> -TSA-CAfile <tsa root>"
for f in tarlow-app.exe tarlow-sample.cab tarlow-sample.msi; do
  want=2
  [ "$f" = tarlow-sample.msi ] && want=1  # an installer package gets the SHA-1 signature only
  if osslsigncode verify -CAfile "$pki/root.pem" -TSA-CAfile "$work/tsa/tsa-root.pem" -in "$work/$f" \
      >"$work/verify-tarlow.txt" 2>&1 && ! grep -q 'MISMATCH\|verification: failed' "$work/verify-tarlow.txt"; then
    n=$(sed -n 's/^Number of verified signatures: //p' "$work/verify-tarlow.txt")
    ts=$(grep -c 'Timestamp Server Signature verification: ok' "$work/verify-tarlow.txt" || true)
    echo "$f: osslsigncode verify ok, $n signature(s), $ts timestamp(s)"
    if [ "$n" != "$want" ] || [ "$ts" != "$want" ]; then echo "  expected $want of each"; ok=1; fi
  else
    echo "$f: NOT verified"
    tail -5 "$work/verify-tarlow.txt"
    ok=1
  fi
done

step "Tarlow verify /r Dual of what it signed"
if tarlow verify /r Dual /f "tarlow-app.exe,tarlow-sample.cab,tarlow-sample.msi"; then
  printf '\nTarlow verify: every file verified (exit code 0)\n'
else
  printf '\nTarlow verify: exit code %s\n' "$?"
  ok=1
fi
result "Tarlow sign (rule Dual): tarlow-app.exe, tarlow-sample.cab, tarlow-sample.msi (SHA-1 only, as noted)"
