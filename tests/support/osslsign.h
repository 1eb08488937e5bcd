#pragma once
// osslsigncode as the independent signer and verifier of tests. The PKI files are those that
// testpki::Pki::WriteTo writes (chain.pem, leaf.key, leaf-ec.pem, leaf-ec.key, root.pem).
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace testsign {

struct SignOptions {
  std::string hash = "sha256";   // -h
  std::string ts_url;            // timestamp server; empty = none
  bool legacy_ts = false;        // -t (Authenticode) instead of -ts (RFC 3161)
  std::string description = "fixture";  // -n
  std::string url;               // -i
  bool ec_key = false;           // sign with the ECDSA leaf
  bool nest = false;             // -nest: add as a nested signature
};

// Process options for tools that talk to servers on 127.0.0.1: no proxy from the environment.
common::ProcessOptions LocalOnly();

// `osslsigncode sign`; fails with the tool's output when it exits non-zero.
common::Status Sign(const std::filesystem::path& pki_dir, const std::filesystem::path& in,
                    const std::filesystem::path& out, const SignOptions& opts = {});
// `osslsigncode extract-signature`: exactly the DER signature, without the table's zero padding. Works with
// osslsigncode 2.5 (Debian 12), which writes the 8-byte WIN_CERTIFICATE header first, and with 2.9.
common::Result<std::vector<uint8_t>> ExtractSignature(const std::filesystem::path& file);
// The DER signature in what extract-signature wrote: the WIN_CERTIFICATE header skipped when present,
// cut at the end of the outer element.
common::Result<std::vector<uint8_t>> SignatureOfExtract(std::vector<uint8_t> raw);
// Gives the signed image `file` a second signature side by side, as images signed by two parties carry one:
// osslsigncode signs a copy with the ECDSA leaf of `pki_dir`, and that signature becomes a second entry of
// the certificate table of `file`.
common::Status AddSecondSigner(const std::filesystem::path& pki_dir, const std::filesystem::path& file);
// A copy of `file` beside it (<file>.entry<index>) whose certificate table holds entry `index` alone:
// osslsigncode refuses a table of several entries ("Corrupted attribute certificate table"), so each
// signature of an image signed by several parties is checked on its own copy.
common::Result<std::filesystem::path> EntryAlone(const std::filesystem::path& file, size_t index);
// `osslsigncode extract-data -h <hash> [extra...]`: the PKCS#7 holding the indirect data osslsigncode computes
// for `file`.
common::Result<std::string> ExtractData(const std::filesystem::path& file, const std::string& hash,
                                        const std::vector<std::string>& extra = {});
// The certificates a DER PKCS#7 signature carries, as `openssl pkcs7 -print_certs` prints them: PEM blocks
// (as testpki::CertPem writes them) in bag order.
common::Result<std::vector<std::string>> CarriedCertificates(std::string_view signature);
// The signer's PKCS#12 file as a user gets it from a CA: `openssl pkcs12 -export` of the RSA leaf and its key
// with the intermediate added by -certfile, written from the PEM files of `pki_dir` (testpki::Pki::WriteTo)
// to `out`, protected by `password`.
common::Status PfxWithIntermediate(const std::filesystem::path& pki_dir, const std::filesystem::path& out,
                                   const std::string& password);
// `osslsigncode verify -CAfile root.pem -TSA-CAfile root.pem`; the result holds the exit code and output.
common::Result<common::ProcessResult> Verify(const std::filesystem::path& pki_dir, const std::filesystem::path& file);

// The PE checksum `osslsigncode verify` found in an image and the one it computed ("0001D1A2"): it prints a
// "PE checksum" line when they agree, a "Current" and a "Calculated" line when they differ. Empty when it
// printed neither (not a PE image).
struct PeChecksums {
  std::string current;
  std::string calculated;
};
PeChecksums PeChecksumsIn(const std::string& verify_out);

// What `osslsigncode verify` said of a file: success, how many signatures and timestamps it verified, the PE
// checksums, and its whole output.
struct Verdict {
  bool ok = false;
  int signatures = 0;
  int timestamps = 0;
  PeChecksums checksum;
  std::string text;
};
// `osslsigncode verify -CAfile <ca> -TSA-CAfile <tsa_ca> -in <file>`.
Verdict VerifyWith(const std::filesystem::path& file, const std::filesystem::path& ca,
                   const std::filesystem::path& tsa_ca);

}  // namespace testsign
