# Part of scripts/demo: PDF documents. Sourced by scripts/demo with bin, work, addr, thumb, talvex(), step(),
# result() and ok set; a failed check prints why and sets ok=1.

step "Making a sample two-page PDF (offsets computed here), and an encrypted copy (qpdf, AES-128)"
python3 - "$work/sample.pdf" <<'PY'
import sys
texts = [b"talvex demo: a document made on the spot", b"the signature sits on this second page"]
objs = [b"<</Type/Catalog/Pages 2 0 R>>",
        b"<</Type/Pages/Kids[3 0 R 5 0 R]/Count 2/MediaBox[0 0 612 792]>>"]
for i, t in enumerate(texts):
    content = b"BT /F1 18 Tf 72 700 Td (" + t + b") Tj ET"
    objs.append(b"<</Type/Page/Parent 2 0 R/Contents %d 0 R/Resources<</Font<</F1 7 0 R>>>>>>" % (len(objs) + 2))
    objs.append(b"<</Length %d>>\nstream\n" % len(content) + content + b"\nendstream")
objs.append(b"<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>")
out, offsets = b"%PDF-1.7\n", []
for n, body in enumerate(objs, 1):
    offsets.append(len(out))
    out += b"%d 0 obj\n" % n + body + b"\nendobj\n"
out += b"%" + b"-" * 600 + b"\n"  # readers look for startxref in the last 512 bytes only
xref = len(out)
out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
out += b"".join(b"%010d 00000 n \n" % o for o in offsets)
out += b"trailer\n<</Size %d/Root 1 0 R>>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref)
open(sys.argv[1], "wb").write(out)
PY
qpdf --encrypt "" owner 128 --use-aes=y -- "$work/sample.pdf" "$work/sample-aes.pdf"
ls -l "$work/sample.pdf" "$work/sample-aes.pdf"

step "talvex sign sample.pdf (built-in picture, top left of page 1)"
talvex sign -i "$work/sample.pdf" -o "$work/sample-signed.pdf" -s "$addr" --cert_hash "$thumb"

step "talvex sign sample-aes.pdf --pdf_page 1 --pdf_x 400 --pdf_y 60 (encrypted source: the update is encrypted too)"
talvex sign -i "$work/sample-aes.pdf" -o "$work/sample-aes-signed.pdf" -s "$addr" --cert_hash "$thumb" \
  --pdf_page 1 --pdf_x 400 --pdf_y 60

report_pdf() {
  local src=$1 out=$2
  if pdfsig -nocert -no-ocsp "$work/$out" >"$work/pdfsig.txt" 2>&1 &&
    grep -q 'Signature Validation: Signature is Valid.' "$work/pdfsig.txt" &&
    grep -q 'Total document signed' "$work/pdfsig.txt"; then
    echo "$out: pdfsig: $(grep -m1 'Signature Validation' "$work/pdfsig.txt" | sed 's/^ *- //'), $(grep -m1 'Total document signed' "$work/pdfsig.txt" | sed 's/^ *- //')"
    grep -E 'Signature Field Name|Signing Hash Algorithm|Signature Type|Signed Ranges' "$work/pdfsig.txt"
  else
    echo "$out: pdfsig does NOT find a valid signature"
    cat "$work/pdfsig.txt"
    ok=1
  fi
  if qpdf --check "$work/$out" >/dev/null 2>&1; then echo "$out: qpdf --check clean"; else echo "$out: qpdf --check FAILED"; ok=1; fi
  if cmp -s <(pdftotext "$work/$src" -) <(pdftotext "$work/$out" -); then
    echo "$out: pdftotext reads the same text as $src"
  else
    echo "$out: pdftotext reads other text than $src"
    ok=1
  fi
}

step "pdfsig, qpdf --check and pdftotext on the signed documents"
report_pdf sample.pdf sample-signed.pdf
report_pdf sample-aes.pdf sample-aes-signed.pdf
pdfimages -list "$work/sample-aes-signed.pdf"

step "talvex remove on a PDF (not offered: it says so and writes nothing)"
if talvex remove -i "$work/sample-signed.pdf" -o "$work/sample-unsigned.pdf"; then
  echo "remove reported success"
  ok=1
elif [ -e "$work/sample-unsigned.pdf" ]; then
  echo "remove left an output"
  ok=1
else
  echo "remove refused, no output written"
fi

result "sample-signed.pdf (adbe.pkcs7.detached, SHA-256, timestamped, built-in picture)"
result "sample-aes-signed.pdf (encrypted source, signature field on page 2)"
