# Part of scripts/demo: a USB key and EV enrolment. Sourced by scripts/demo with root, bin, work, step(), result()
# and ok set; a failed check prints why and sets ok=1. A SoftHSM2 token stands for the USB key, behind the test
# module that adds the vendor's extension; ev-stub stands for the outside CA and for Brevant (HTTPS under its own
# root, which dastrin trusts through CURL_CA_BUNDLE); the user interface is tools/dastrin-call.
# Nothing here may end the demo early (it runs under set -e): the stand-ins started below are stopped at the end.

u="$work/ukey"
ev_pid=""
ukey_dastrin=""
ukey_pin=24681357

step "USB key: a SoftHSM2 token behind the stand-in of the vendor's module"
mkdir -p "$u/tokens" "$u/bin/lib"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$u/tokens" >"$u/softhsm2.conf"
export SOFTHSM2_CONF="$u/softhsm2.conf"
softhsm_module=""
for m in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  if [ -f "$m" ]; then softhsm_module=$m; break; fi
done
ln -sf "$root/build/tests/support/libetoken_shim.so" "$u/bin/lib/libeToken.so"
if [ -z "$softhsm_module" ] ||
   ! softhsm2-util --init-token --free --label "demo key" --so-pin 87654321 --pin 1234 >/dev/null; then
  echo "SoftHSM2 could not make a token (module: ${softhsm_module:-not found})"
  ok=1
else
  echo "token \"demo key\" in $u/tokens, seen by dastrin through $u/bin/lib/libeToken.so"

  step "ev-stub: the outside CA's EV endpoint and Brevant over HTTPS"
  mkfifo "$u/ev.out"
  "$bin/ev-stub" --listen 127.0.0.1:0 --state "$u/ev" >"$u/ev.out" 2>"$u/ev.err" &
  ev_pid=$!
  exec 5<"$u/ev.out"
  ev_addr=""
  if read -r -t 60 line <&5 && [[ "$line" == "listening on "* ]]; then ev_addr=${line#listening on }; fi
  cat <&5 >/dev/null &
  # The codes the two peers accept; the CA's host is dastrin's DASTRIN_EV_HOST, Brevant's its configuration's.
  printf 'DEMO-EV-CODE\n' >>"$u/ev/init-code"
  printf 'bv-demo\n' >>"$u/ev/bv-code"
  printf '<CONFIG><BREVANT>%s</BREVANT></CONFIG>\n' "$ev_addr" >"$u/config.xml"

  mkfifo "$u/dastrin.out"
  DASTRIN_LISTEN=127.0.0.1:0 DASTRIN_EV_HOST="$ev_addr" CURL_CA_BUNDLE="$u/ev/root.pem" \
    "$bin/dastrin" -config "$u/config.xml" -dbPath "$u/dastrin.db" -binPath "$u/bin" \
    >"$u/dastrin.out" 2>"$u/dastrin.err" &
  ukey_dastrin=$!
  exec 6<"$u/dastrin.out"
  ukey_api=""
  while read -r -t 30 line <&6; do
    if [[ "$line" == *"listening on "* ]]; then
      ukey_api=${line##*listening on }
      break
    fi
  done
  if [ -z "$ev_addr" ] || [ -z "$ukey_api" ]; then
    echo "ev-stub or dastrin did not start:"
    cat "$u/ev.err" "$u/dastrin.err"
    ok=1
  else
    cat <&6 >"$u/dastrin.log" &
    echo "ev-stub on $ev_addr, dastrin on $ukey_api"
    ucall() { "$bin/dastrin-call" --addr "$ukey_api" "$@"; }

    step "dastrin-call CheckUKeyStatus: the present tokens"
    status=$(ucall CheckUKeyStatus 'first: true') || ok=1
    echo "$status"
    slot=$(printf '%s\n' "$status" | sed -n 's/.*slot_id: \([0-9]*\).*/\1/p' | sed -n 1p)
    if [ -z "$slot" ]; then
      echo "no token listed"
      ok=1
    else
      step "dastrin-call InitUKey: label \"demo ev key\", new user PIN"
      ucall InitUKey "ukey_name: \"demo ev key\" user_pin: \"$ukey_pin\" admin_pin: \"87654321\" slot_id: $slot" || ok=1

      step "dastrin-call VerifyUKeyInfo and InstallEVCert: the outside CA's road"
      ucall VerifyUKeyInfo "init_code: \"DEMO-EV-CODE\" slot_id: $slot" || ok=1
      ucall InstallEVCert "pin: \"$ukey_pin\" slot_id: $slot" || ok=1

      step "dastrin-call VerifyUKeyInfo and InstallEVCert: Brevant's road (code bv-demo)"
      ucall VerifyUKeyInfo "init_code: \"bv-demo\" slot_id: $slot" || ok=1
      ucall InstallEVCert "pin: \"$ukey_pin\" slot_id: $slot" || ok=1

      step "pkcs11-tool --list-objects: the key pairs and certificates on the token"
      if pkcs11-tool --module "$softhsm_module" --token-label "demo ev key" --login --pin "$ukey_pin" \
          --list-objects >"$u/objects.txt" 2>&1; then
        grep -E 'Object;|label:|ID:|Usage:|Access:' "$u/objects.txt" || true
        keys=$(grep -c '^Private Key Object; RSA' "$u/objects.txt" || true)
        certs=$(grep -c '^Certificate Object' "$u/objects.txt" || true)
        # Each private key pairs with a certificate by ID (how PKCS#11 tools find a key's certificate).
        key_ids=$(awk '/^Private Key Object/ {k = 1} /^[A-Z]/ && !/^Private Key Object/ {k = 0}
                       k && /ID:/ {print $2}' "$u/objects.txt" | sort)
        cert_ids=$(awk '/^Certificate Object/ {c = 1} /^[A-Z]/ && !/^Certificate Object/ {c = 0}
                        c && /ID:/ {print $2}' "$u/objects.txt" | sort -u)
        unpaired=$(comm -23 <(printf '%s\n' "$key_ids") <(printf '%s\n' "$cert_ids"))
        if [ "$keys" -eq 2 ] && [ "$certs" -eq 5 ] && [ -z "$unpaired" ]; then
          result "USB key (SoftHSM2): 2 EV key pairs and $certs certificates enrolled through dastrin on both roads, each key paired with its certificate by ID (pkcs11-tool)"
        else
          echo "expected 2 private keys and 5 certificates, each key with a certificate of its ID; found $keys" \
            "keys, $certs certificates, keys without a certificate: ${unpaired:-none}"
          ok=1
        fi
      else
        cat "$u/objects.txt"
        ok=1
      fi
    fi
  fi
fi
for p in "$ukey_dastrin" "$ev_pid"; do
  if [ -n "$p" ]; then kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; fi
done
exec 5<&- 6<&- 2>/dev/null || true
unset SOFTHSM2_CONF
