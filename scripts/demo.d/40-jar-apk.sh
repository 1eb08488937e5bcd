# Part of scripts/demo: JAR and APK signing. Sourced by scripts/demo with bin, work, addr, thumb, talvex(),
# step(), result() and ok set; a failed check prints why and sets ok=1.

step "Making a sample JAR (jar) and APK (zip with an empty binary AndroidManifest.xml)"
mkdir -p "$work/jar-src/com/example" "$work/apk-src"
printf 'public class Hello {}\n' >"$work/jar-src/com/example/Hello.java"
printf 'Main-Class: com.example.Hello\n' >"$work/jar-src/main.mf"
(cd "$work/jar-src" && jar cfm "$work/hello.jar" main.mf com)
printf '\003\000\010\000\010\000\000\000' >"$work/apk-src/AndroidManifest.xml"
head -c 65536 /dev/urandom >"$work/apk-src/classes.dex"
(cd "$work/apk-src" && zip -q -X "$work/hello.apk" AndroidManifest.xml classes.dex)
ls -l "$work/hello.jar" "$work/hello.apk"

step "talvex sign hello.jar (JAR signature, timestamped)"
talvex sign -i "$work/hello.jar" -o "$work/hello-signed.jar" -s "$addr" --cert_hash "$thumb"

step "talvex sign hello.apk (APK Signature Scheme v2)"
talvex sign -i "$work/hello.apk" -o "$work/hello-signed.apk" -s "$addr" --cert_hash "$thumb"

step "talvex sign hello-signed.apk again, onto its own path (the signing block is replaced)"
cp "$work/hello-signed.apk" "$work/hello-resigned.apk"
talvex sign -i "$work/hello-resigned.apk" -o "$work/hello-resigned.apk" -s "$addr" --cert_hash "$thumb" --hash sha512

step "talvex sign hello.apk --jar (JAR scheme on an APK)"
talvex sign -i "$work/hello.apk" -o "$work/hello-jar.apk" -s "$addr" --cert_hash "$thumb" --jar --nots

step "jarsigner -verify -strict (truststore: the stub's root) and apksigner verify --min-sdk-version 24"
keytool -importcert -noprompt -alias mirelle-stub-root -file "$work/mirelle/root.pem" \
  -keystore "$work/trust.jks" -storepass changeit >/dev/null 2>&1
if jarsigner -verify -strict -keystore "$work/trust.jks" -storepass changeit "$work/hello-signed.jar" \
  >"$work/jarsigner.txt" 2>&1; then
  echo "hello-signed.jar: $(grep -m1 'jar verified' "$work/jarsigner.txt")"
else
  echo "hello-signed.jar: NOT verified"
  cat "$work/jarsigner.txt"
  ok=1
fi
for f in hello-signed.apk hello-resigned.apk hello-jar.apk; do
  if apksigner verify --min-sdk-version 24 -v "$work/$f" >"$work/apksigner.txt" 2>&1; then
    schemes=$(sed -n 's/^Verified using \(v[12]\) scheme.*: true$/\1/p' "$work/apksigner.txt" | paste -sd, -)
    echo "$f: verified ($schemes)"
  else
    echo "$f: NOT verified"
    cat "$work/apksigner.txt"
    ok=1
  fi
done

result "hello-signed.jar (JAR signature, SHA-256 + RFC 3161 timestamp)"
result "hello-signed.apk (APK Signature Scheme v2, SHA-256)"
result "hello-resigned.apk (v2 again, SHA-512, onto its own path)"
result "hello-jar.apk (JAR scheme on an APK, --jar)"
