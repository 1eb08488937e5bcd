# Part of scripts/demo: two users sign with one certificate. The first user's dastrin installs a pellion
# operator, adds a sign rule and shares a local certificate with the second user's operator; the second user's
# dastrin installs its own operator and redeems the share; the second user signs with talvex pellion, and the
# first user approves the request on the ApproveSign stream (dastrin-call --calls, Debian's python3-grpcio),
# where the certificate's key is. Sourced by scripts/demo with root, bin, work, step(),
# result() and ok set; a failed check prints why and sets ok=1 (it runs under set -e: nothing here ends the demo
# early). Each user has a platform root and a dastrin.

a="$work/approval"
mkdir -p "$a"
step "Two users: pellion-stub (state in $a/pellion) and a dastrin for each, each with its own platform root"
mkfifo "$a/pellion.out"
"$bin/pellion-stub" --listen 127.0.0.1:0 --state "$a/pellion" --hold-ms 300 >"$a/pellion.out" 2>"$a/pellion.err" &
approval_pids=($!)
prev_exit=$(trap -p EXIT)
prev_exit=${prev_exit#"trap -- '"}
prev_exit=${prev_exit%"' EXIT"}
trap 'for p in "${approval_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; '"$prev_exit" EXIT
exec 6<"$a/pellion.out"
if ! read -r -t 30 line <&6 || [[ "$line" != "listening on 127.0.0.1:"* ]]; then
  echo "pellion-stub did not start:" >&2
  cat "$a/pellion.err" >&2
  exit 1
fi
cat <&6 >/dev/null &
paddr=${line#listening on }
install_token=$(cat "$a/pellion/install-token")

# start_user N: dastrin of user N (platform root $a/userN) on a free loopback port; sets api[N].
declare -A api
start_user() {
  local u="$a/user$1"
  mkdir -p "$u/bin"
  ln -sf "$bin/talvex" "$u/bin/talvex"
  mkfifo "$u/dastrin.out"
  WINPLAT_ROOT="$u/winplat" DASTRIN_LISTEN=127.0.0.1:0 "$bin/dastrin" -config "$u/config.xml" \
    -dbPath "$u/dastrin.db" -binPath "$u/bin" >"$u/dastrin.out" 2>"$u/dastrin.err" &
  approval_pids+=($!)
  local fd
  exec {fd}<"$u/dastrin.out"
  local l addr=""
  while read -r -t 30 l <&"$fd"; do
    if [[ "$l" == *"listening on "* ]]; then
      addr=${l##*listening on }
      break
    fi
  done
  cat <&"$fd" >"$u/dastrin.log" &
  api[$1]=$addr
  [ -n "$addr" ] || { echo "dastrin of user $1 did not start:"; cat "$u/dastrin.err"; return 1; }
  echo "user $1: dastrin on $addr, platform root $u/winplat"
}

# The first user's code-signing certificate, made with openssl, in that user's store.
pki="$a/pki"
mkdir -p "$pki"
openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=Demo Approval Root" -keyout "$pki/root.key" \
  -out "$pki/root.pem" -addext "basicConstraints=critical,CA:true" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=Demo Shared Publisher" -keyout "$pki/leaf.key" -out "$pki/leaf.csr" \
  2>/dev/null
printf 'extendedKeyUsage=codeSigning\nbasicConstraints=CA:false\n' >"$pki/leaf.ext"
openssl x509 -req -in "$pki/leaf.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" -CAcreateserial -days 30 \
  -extfile "$pki/leaf.ext" -out "$pki/leaf.pem" 2>/dev/null
openssl pkcs12 -export -inkey "$pki/leaf.key" -in "$pki/leaf.pem" -certfile "$pki/root.pem" -out "$pki/leaf.p12" \
  -passout pass:demo
printf 'demo\n' >"$pki/pw"
WINPLAT_ROOT="$a/user1/winplat" "$bin/winplat-admin" import "$pki/leaf.p12" --password-file "$pki/pw" >/dev/null
shared=$(openssl x509 -in "$pki/leaf.pem" -noout -fingerprint -sha1 | sed 's/.*=//; s/://g')

if start_user 1 && start_user 2; then
  call() { local u=$1; shift; "$bin/dastrin-call" --addr "${api[$u]}" "$@"; }
  quoted() { printf '"%s"' "$1"; }

  step "Both users install a pellion operator (InstallOperator PPellion, the stub's reusable token)"
  for u in 1 2; do
    call "$u" InstallOperator "platform: PPellion addr: $(quoted "$paddr") token: $(quoted "$install_token")" || ok=1
  done
  op2=$(WINPLAT_ROOT="$a/user2/winplat" "$bin/winplat-admin" list MY |
    awk '/issuer Test Operator CA/ {print $1; exit}') || true
  name2=$(WINPLAT_ROOT="$a/user2/winplat" "$bin/winplat-admin" list MY |
    sed -n 's/^[0-9A-F]\{40\}  \(.*\)  (issuer Test Operator CA.*/\1/p' | head -1) || true
  echo "user 2's operator: $op2 ($name2)"

  step "User 1 adds a sign rule for the certificate and shares it with user 2's operator (ShareCert)"
  call 1 AddSignRule "name: \"shared with user 2\" from: Local cert_hash: $(quoted "$shared") sha2_cert_hash: $(quoted "$shared")" || ok=1
  token=$(call 1 ShareCert "cert_hash: $(quoted "$shared") share_to: $(quoted "$name2") valid_month: 1" |
    sed -n 's/^token: "\(.*\)"$/\1/p') || true
  [ -n "$token" ] || { echo "no share token"; ok=1; }
  call 1 GetShareCertList | grep -o 'common_name: "[^"]*"\|share_to: "[^"]*"' || ok=1

  step "User 2 redeems the share (InstallShareCert) and lists it among its shared certificates"
  call 2 InstallShareCert "token: $(quoted "$token") addr: $(quoted "$paddr")" || ok=1
  call 2 GetCertList "from: Share refresh: true" | grep -o 'common_name: "[^"]*"' || ok=1

  step "User 2 signs with talvex pellion; user 1 approves on the ApproveSign stream"
  [ -f "$work/hello.exe" ] || "$bin/mkpe" --pe32plus "$work/hello.exe"
  "$bin/dastrin-call" --addr "${api[1]}" --calls \
    '[{"service": "DastrinSignService", "method": "ApproveSign", "answers": [{"approve": true}]}]' \
    >"$a/ui.json" 2>"$a/ui.err" &
  ui_pid=$!
  if WINPLAT_ROOT="$a/user2/winplat" LANG=en_US.UTF-8 "$bin/talvex" pellion -i "$work/hello.exe" \
      -o "$work/hello-approved.exe" -s "$paddr" -u "$op2" --cert_hash "$shared" --cert_from share; then
    wait "$ui_pid" || true
    echo "user 1 was asked: $(sed -n 's/.*"msg": "\([^"]*\)".*/\1/p' "$a/ui.json")"
  else
    wait "$ui_pid" || true
    ok=1
  fi

  step "osslsigncode verify -CAfile <user 1's root>"
  if osslsigncode verify -CAfile "$pki/root.pem" -TSA-CAfile "$a/pellion/root.pem" -in "$work/hello-approved.exe" \
      >"$a/verify.txt" 2>&1; then
    echo "hello-approved.exe: osslsigncode verify ok, signed by $(sed -n 's/^[[:space:]]*Subject: //p' "$a/verify.txt" | head -1)"
    result "hello-approved.exe (talvex pellion by user 2 with user 1's shared certificate, approved in user 1's dastrin)"
  else
    echo "hello-approved.exe: NOT verified"
    tail -5 "$a/verify.txt"
    ok=1
  fi

  step "User 1's audit log of the approval (sqlite3)"
  sqlite3 "$a/user1/dastrin.db" "select log from audit_logs where log like '%共享签名%' order by id;" || ok=1
else
  ok=1
fi
for p in "${approval_pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
approval_pids=()
exec 6<&-
