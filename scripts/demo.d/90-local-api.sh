# Part of scripts/demo: dastrin signs by rule. Sourced by scripts/demo with root, bin, work, addr, thumb, step(),
# result() and ok set; a failed check prints why and sets ok=1. dastrin runs on a free loopback port with a
# folder of its own; the user interface is tools/dastrin-call (Python, Debian's python3-grpcio). Rules and the
# mirelle server entry are written with dastrin-config (the service's configuration library) before it starts;
# then a rule is added through the API, tsa-stub timed with the speed test and the audit log paged.

step "dastrin: a local code-signing certificate (openssl), imported with winplat-admin"
pki="$work/local-pki"
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Demo Local Root" -keyout "$pki/root.key" \
  -out "$pki/root.pem" -addext "basicConstraints=critical,CA:true" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=Demo Local Publisher" -keyout "$pki/leaf.key" -out "$pki/leaf.csr" \
  2>/dev/null
printf 'extendedKeyUsage=codeSigning\nbasicConstraints=CA:false\n' >"$pki/leaf.ext"
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial -days 30 \
  -extfile "$pki/leaf.ext" -out "$pki/leaf.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$pki/leaf.key" -in "$pki/leaf.pem" -out "$pki/leaf.p12" -passout pass:demo
printf 'demo\n' >"$pki/pw"
"$bin/winplat-admin" import "$pki/leaf.p12" --password-file "$pki/pw" >/dev/null
"$bin/winplat-admin" add-cert "$pki/root.pem" --store ROOT >/dev/null
local_thumb=$(openssl x509 -in "$pki/leaf.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')
operator=$("$bin/winplat-admin" list MY | awk '/issuer talvex/ {print $1; exit}')
echo "local certificate $local_thumb, mirelle operator $operator"

step "dastrin-config: the mirelle server entry and two sign rules"
d="$work/dastrin"
mkdir -p "$d/bin"
ln -sf "$bin/talvex" "$d/bin/talvex"
ln -sf "$bin/makecab" "$d/bin/makecab"
"$bin/dastrin-config" "$d/config.xml" server Mirelle "$addr" "$operator"
rule_mirelle=$("$bin/dastrin-config" "$d/config.xml" rule "demo mirelle" Mirelle "$thumb" "$thumb" Orvalmark)
rule_local=$("$bin/dastrin-config" "$d/config.xml" rule "demo local" Local "$local_thumb" "$local_thumb")
echo "rules: demo mirelle $rule_mirelle, demo local $rule_local"

step "dastrin: serving on a free loopback port"
mkfifo "$work/dastrin.out"
DASTRIN_LISTEN=127.0.0.1:0 "$bin/dastrin" -config "$d/config.xml" -dbPath "$d/dastrin.db" -binPath "$d/bin" \
  >"$work/dastrin.out" 2>"$work/dastrin.err" &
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
  cat <&4 >"$work/dastrin.log" &
  echo "dastrin is listening on $api_addr"
  call() { "$bin/dastrin-call" --addr "$api_addr" "$@"; }
  quoted() { printf '"%s"' "$1"; }

  "$bin/mkpe" --pe32plus "$work/by-rule-mirelle.exe"
  "$bin/mkpe" --pe32plus "$work/by-rule-local.exe"
  step "dastrin-call Sign: through mirelle-stub (SHA-256), the lines talvex relays"
  call Sign "file_name: $(quoted "$work/by-rule-mirelle.exe") rule_id: $(quoted "$rule_mirelle") sign_mode: SHA2Sign" || ok=1
  step "dastrin-call Sign: locally (dual signature)"
  call Sign "file_name: $(quoted "$work/by-rule-local.exe") rule_id: $(quoted "$rule_local") sign_mode: DualSign" || ok=1

  step "dastrin-call VerifySign, then osslsigncode's verdict"
  for f in by-rule-mirelle.exe by-rule-local.exe; do
    call VerifySign "file_name: $(quoted "$work/$f")" || ok=1
    if osslsigncode verify -CAfile <(cat "$work/mirelle/root.pem" "$pki/root.pem") \
        -TSA-CAfile "$work/mirelle/root.pem" -in "$work/$f" >"$work/verify.txt" 2>&1; then
      echo "$f: osslsigncode verified $(sed -n 's/^Number of verified signatures: //p' "$work/verify.txt") signature(s)"
      result "$f (signed by dastrin's Sign stream): osslsigncode verified"
    else
      echo "$f: NOT verified by osslsigncode"
      tail -3 "$work/verify.txt"
      ok=1
    fi
  done

  step "dastrin-call SigDetail: the signature tree of the mirelle-signed file (titles and keys)"
  call SigDetail "file_name: $(quoted "$work/by-rule-mirelle.exe")" |
    grep -o 'title: "[^"]*" key: "[^"]*"' | head -12 || ok=1

  step "dastrin-call: a sign rule added and listed, the timestamp speed test against tsa-stub"
  pair="${tsa_url:-http://127.0.0.1:9}/authenticode,${tsa_url:-http://127.0.0.1:9}/rfc3161"
  call AddSignRule "name: \"demo rule\" from: Local timestamp_type: Custom timestamp: $(quoted "$pair")" || ok=1
  call GetSignRuleList | grep -o 'name: "[^"]*"' || ok=1
  speed=$(call TimestampSpeedTest "timestamp: $(quoted "$pair")") || ok=1
  echo "$speed"
  case "$speed" in *"测速失败"*) echo "the speed test failed against tsa-stub"; ok=1 ;; esac

  step "dastrin-call GetAuditLogs: the newest five entries"
  call GetAuditLogs "page { page: 1 pagesize: 5 }" || ok=1

  step "The audit log (sqlite3)"
  sqlite3 "$d/dastrin.db" "select create_at, log from audit_logs order by id;" || ok=1
fi
kill "$dastrin_pid" 2>/dev/null || true
wait "$dastrin_pid" 2>/dev/null || true
exec 4<&-
