# Part of scripts/demo: Mach-O signing. Links a small x86_64 and arm64 executable with llvm-mc and ld64.lld,
# joins them with llvm-lipo, signs the fat file in place through the stub's Apple identity and checks it
# with llvm-objdump, the independent code-slot reader of the tests and openssl cms -verify.

if ! command -v llvm-mc-19 >/dev/null || ! command -v ld64.lld-19 >/dev/null; then
  step "Mach-O: skipped (scripts/setup installs llvm-19 and lld-19)"
else
  step "Making a fat Mach-O executable (x86_64 + arm64) with llvm-mc, ld64.lld and llvm-lipo"
  printf '  .globl _main\n_main:\n  ret\n  .data\n  .space 12000, 0x5a\n' >"$work/hello.s"
  for arch in x86_64 arm64; do
    llvm-mc-19 -triple "$arch-apple-macos11" -filetype=obj "$work/hello.s" -o "$work/hello-$arch.o"
    ld64.lld-19 -arch "$arch" -platform_version macos 11.0 11.0 -e _main -o "$work/hello-$arch" "$work/hello-$arch.o"
  done
  llvm-lipo-19 -create "$work/hello-x86_64" "$work/hello-arm64" -output "$work/hello-macos"
  ls -l "$work/hello-macos"

  apple=$(cat "$work/mirelle/apple-signer.sha1")
  step "talvex sign of the fat Mach-O, in place (Apple identity of the stub: $apple)"
  talvex sign -i "$work/hello-macos" -s "$addr" --cert_hash "$apple"

  step "llvm-objdump --macho --universal-headers / --private-headers, code-slot reader, openssl cms -verify"
  macho_ok=0
  llvm-objdump-19 --macho --universal-headers "$work/hello-macos" | grep -E 'architecture|offset|size' || macho_ok=1
  llvm-objdump-19 --macho --private-headers --arch=all "$work/hello-macos" | grep -A3 LC_CODE_SIGNATURE || macho_ok=1
  mkdir -p "$work/macho-ex"
  if python3 tests/talvex/macho/csreader.py "$work/hello-macos" --extract "$work/macho-ex" >"$work/macho.json"; then
    echo "code-slot reader: every code slot and special slot matches"
  else
    echo "code-slot reader: MISMATCH"; tail -20 "$work/macho.json"; macho_ok=1
  fi
  for n in 0 1; do
    if openssl cms -verify -binary -inform DER -in "$work/macho-ex/slice${n}_cms" -content "$work/macho-ex/slice${n}_cd0" \
      -CAfile "$work/mirelle/root.pem" -purpose any -out /dev/null 2>"$work/cms.txt"; then
      echo "slice $n: CMS over the code directory verifies against the stub root"
    else
      echo "slice $n: CMS does NOT verify"; cat "$work/cms.txt"; macho_ok=1
    fi
  done
  if [ "$macho_ok" -eq 0 ]; then result "hello-macos (fat Mach-O, x86_64 + arm64): verified"
  else result "hello-macos: FAILED"; ok=1; fi

  step "Making a small macOS application bundle (Hello.app) and signing it"
  app="$work/Hello.app/Contents"
  mkdir -p "$app/MacOS" "$app/Resources/en.lproj"
  cp "$work/hello-x86_64" "$app/MacOS/Hello"
  printf 'APPL????' >"$app/PkgInfo"
  printf 'hello' >"$app/Resources/greeting.txt"
  printf '"CFBundleName" = "Hello";\n' >"$app/Resources/en.lproj/InfoPlist.strings"
  ln -s greeting.txt "$app/Resources/welcome.txt"
  cat >"$app/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>Hello</string>
  <key>CFBundleIdentifier</key><string>com.example.hello</string>
  <key>CFBundlePackageType</key><string>APPL</string>
  <key>DTSDKName</key><string>macosx11.0</string>
</dict></plist>
PLIST
  talvex sign -i "$work/Hello.app" -s "$addr" --cert_hash "$apple"

  step "Seal check (every hash of CodeResources recomputed) and the executable's code slots"
  bundle_ok=0
  python3 tests/talvex/macho/sealcheck.py "$app" >"$work/seal.json" || bundle_ok=1
  python3 -c 'import json,sys; j=json.load(open(sys.argv[1])); print("files:", sorted(j["files"])); print("files2:", sorted(j["files2"])); print("errors:", j["errors"])' "$work/seal.json"
  if python3 tests/talvex/macho/csreader.py "$app/MacOS/Hello" --info "$app/Info.plist" \
    --resources "$app/_CodeSignature/CodeResources" >"$work/hello-app.json"; then
    echo "Hello: code slots match; special slots bind Info.plist and CodeResources"
  else
    echo "Hello: MISMATCH"; tail -20 "$work/hello-app.json"; bundle_ok=1
  fi
  if [ "$bundle_ok" -eq 0 ]; then result "Hello.app (macOS bundle: sealed, executable signed): verified"
  else result "Hello.app: FAILED"; ok=1; fi
fi

# iOS: the same kind of bundle in the iOS layout (Info.plist at the top), signed and packed at --out.
if command -v llvm-mc-19 >/dev/null && command -v ld64.lld-19 >/dev/null; then
  step "Making a small iOS application (Hi.app) and signing it into an iOS package (-o Hi.ipa)"
  ios="$work/Hi.app"
  mkdir -p "$ios/en.lproj" "$ios/assets"
  cp "$work/hello-arm64" "$ios/Hi"
  printf 'APPL????' >"$ios/PkgInfo"
  printf 'hi' >"$ios/assets/greeting.txt"
  printf '"CFBundleName" = "Hi";\n' >"$ios/en.lproj/InfoPlist.strings"
  ln -s assets/greeting.txt "$ios/welcome.txt"
  cat >"$ios/Info.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleExecutable</key><string>Hi</string>
  <key>CFBundleIdentifier</key><string>com.example.hi</string>
  <key>DTSDKName</key><string>iphoneos13.2</string>
</dict></plist>
PLIST
  talvex sign -i "$ios" -o "$work/Hi.ipa" -s "$addr" --cert_hash "$apple"

  step "unzip -t and zipinfo of Hi.ipa; seal check of the signed bundle"
  ios_ok=0
  unzip -tq "$work/Hi.ipa" || ios_ok=1
  zipinfo "$work/Hi.ipa" || ios_ok=1
  python3 tests/talvex/macho/sealcheck.py "$ios" >"$work/ios-seal.json" || ios_ok=1
  python3 tests/talvex/macho/csreader.py "$ios/Hi" --info "$ios/Info.plist" \
    --resources "$ios/_CodeSignature/CodeResources" >"$work/hi.json" || ios_ok=1
  mkdir -p "$work/hi-unpacked"
  unzip -q "$work/Hi.ipa" -d "$work/hi-unpacked" && diff -r --no-dereference "$ios" "$work/hi-unpacked/Payload/Hi.app" ||
    ios_ok=1
  if [ "$ios_ok" -eq 0 ]; then result "Hi.ipa (iOS package: sealed, signed, packed with modes and links): verified"
  else result "Hi.ipa: FAILED"; ok=1; fi
fi
