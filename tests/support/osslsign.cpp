/*
 * Runs osslsigncode and openssl as child processes and turns their exit codes, output and files
 * into results for tests. A signed image can be checked, have its signature extracted, gain a
 * second certificate-table entry, or be copied with one entry alone. Adding the second entry goes
 * through signing and extraction here, then edits the image bytes in memory. Intermediate files
 * sit beside the input under fixed suffixes, so concurrent calls on one file can collide.
 */
#include "tests/support/osslsign.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/asn1/asn1.h"
#include "tests/support/pe_writer.h"

namespace testsign {

// Both spellings of the proxy variables are listed because tools differ in which one they read.
// The 120 s limit bounds a tool that hangs on a server.
common::ProcessOptions LocalOnly() {
  common::ProcessOptions o;
  o.env = {{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"https_proxy", std::nullopt},
           {"HTTPS_PROXY", std::nullopt}, {"no_proxy", "127.0.0.1"}};
  o.timeout = std::chrono::seconds(120);
  return o;
}

common::Status Sign(const std::filesystem::path& pki_dir, const std::filesystem::path& in,
                    const std::filesystem::path& out, const SignOptions& opts) {
  std::vector<std::string> argv = {"osslsigncode", "sign"};
  if (opts.ec_key) {
    // The ECDSA leaf's chain: its own certificate and the intermediate from chain.pem.
    auto chain = pki_dir / "chain-ec.pem";
    // Made on first use and kept, so a folder whose ECDSA leaf is replaced needs this file removed
    // too.
    if (!std::filesystem::exists(chain)) {
      std::ifstream leaf(pki_dir / "leaf-ec.pem"), all(pki_dir / "intermediate.pem");
      std::ofstream o(chain);
      o << leaf.rdbuf() << all.rdbuf();
    }
    argv.insert(argv.end(), {"-certs", chain.string(), "-key", (pki_dir / "leaf-ec.key").string()});
  } else {
    argv.insert(argv.end(), {"-certs", (pki_dir / "chain.pem").string(), "-key", (pki_dir / "leaf.key").string()});
  }
  argv.insert(argv.end(), {"-h", opts.hash, "-n", opts.description});
  if (!opts.url.empty()) argv.insert(argv.end(), {"-i", opts.url});
  if (!opts.ts_url.empty()) argv.insert(argv.end(), {opts.legacy_ts ? "-t" : "-ts", opts.ts_url});
  if (opts.nest) argv.push_back("-nest");
  // With an earlier output gone, what is found there afterwards comes from this run. The removal
  // precedes the tool's reading of its input, so `in` and `out` must differ.
  std::filesystem::remove(out);
  argv.insert(argv.end(), {"-in", in.string(), "-out", out.string()});
  auto r = common::RunProcess(argv, LocalOnly());
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return common::Failf("osslsigncode sign failed: {}{}", r->out, r->err);
  return {};
}

common::Result<std::vector<std::string>> CarriedCertificates(std::string_view signature) {
  common::ProcessOptions o;
  o.stdin_data = std::string(signature);
  o.timeout = std::chrono::seconds(60);
  auto r = common::RunProcess({"openssl", "pkcs7", "-inform", "DER", "-print_certs"}, o);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return common::Failf("openssl pkcs7 -print_certs failed: {}", r->err);
  std::vector<std::string> out;
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----\n";
  // openssl prints subject and issuer lines between the blocks; searching for the markers skips
  // them. A signature without certificates gives an empty list.
  for (size_t at = r->out.find(begin); at != std::string::npos; at = r->out.find(begin, at + 1)) {
    const size_t stop = r->out.find(end, at);
    if (stop == std::string::npos) return common::Fail("openssl pkcs7 -print_certs: a certificate without its end");
    // The end marker counts with its newline, 26 characters: a block starting at 100 with its end
    // marker at 1000 is 926 long.
    out.push_back(r->out.substr(at, stop + end.size() - at));
  }
  return out;
}

common::Status PfxWithIntermediate(const std::filesystem::path& pki_dir, const std::filesystem::path& out,
                                   const std::string& password) {
  common::ProcessOptions o;
  // The password travels in the environment, which keeps it out of the argument list.
  o.env["PFX_PASS"] = password;
  o.timeout = std::chrono::seconds(60);
  auto r = common::RunProcess({"openssl", "pkcs12", "-export", "-in", (pki_dir / "leaf.pem").string(), "-inkey",
                               (pki_dir / "leaf.key").string(), "-certfile", (pki_dir / "intermediate.pem").string(),
                               "-passout", "env:PFX_PASS", "-out", out.string()},
                              o);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return common::Failf("openssl pkcs12 -export failed: {}", r->err);
  return {};
}

common::Result<std::vector<uint8_t>> ExtractSignature(const std::filesystem::path& file) {
  auto out = file;
  out += ".p7";
  std::filesystem::remove(out);
  auto r = common::RunProcess({"osslsigncode", "extract-signature", "-in", file.string(), "-out", out.string()},
                              LocalOnly());
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return common::Failf("osslsigncode extract-signature failed: {}{}", r->out, r->err);
  std::ifstream f(out, std::ios::binary);
  return SignatureOfExtract(std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {}));
}

// The header is little-endian, so revision and type appear as 00 02 02 00 at offsets 4 to 7, and
// 0x30 at offset 8 starts the DER sequence. For example, a header, a 1003-byte signature and five
// zeros of padding make 1016 bytes: dropping the header leaves 1008, the parser reports 1003 used,
// and the resize drops the zeros.
common::Result<std::vector<uint8_t>> SignatureOfExtract(std::vector<uint8_t> raw) {
  // osslsigncode 2.5 writes the WIN_CERTIFICATE header (length, revision 0x0200, type 0x0002) first.
  if (raw.size() > 8 && raw[4] == 0x00 && raw[5] == 0x02 && raw[6] == 0x02 && raw[7] == 0x00 && raw[8] == 0x30)
    raw.erase(raw.begin(), raw.begin() + 8);
  // The certificate table may pad the signature with zero bytes; cut at the end of the outer element
  // (a DER signature can itself end in a zero byte, so trimming zeros would be wrong).
  size_t used = 0;
  auto el = common::asn1::ParseElement(common::asn1::ByteView(raw.data(), raw.size()), &used);
  if (!el) return std::unexpected(el.error());
  raw.resize(used);
  return raw;
}

// Signing a copy without -nest replaces the signature it had, so the extraction yields the second
// party's alone. That signature also fits `file`, because the Authenticode digest leaves out the
// checksum and the certificate table.
common::Status AddSecondSigner(const std::filesystem::path& pki_dir, const std::filesystem::path& file) {
  auto copy = file;
  copy += ".second";
  SignOptions o;
  o.ec_key = true;
  o.description = "second party";
  if (auto s = Sign(pki_dir, file, copy, o); !s) return s;
  auto sig = ExtractSignature(copy);
  // Removed before the result is checked, so the copy goes whether or not the extraction worked.
  std::filesystem::remove(copy);
  if (!sig) return std::unexpected(sig.error());
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> image(std::istreambuf_iterator<char>(in), {});
  in.close();
  if (!testpe::AddCertificateEntry(image, *sig)) return common::Fail(file.string() + ": not a signed image");
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Flushing here brings a write error out while it can still be returned; the destructor would
  // swallow it.
  if (!out.flush()) return common::Fail("cannot write " + file.string());
  return {};
}

// `file` itself is left unchanged: the table is edited in memory, and entry 1 of app.exe is
// written to app.exe.entry1.
common::Result<std::filesystem::path> EntryAlone(const std::filesystem::path& file, size_t index) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> image(std::istreambuf_iterator<char>(in), {});
  if (!testpe::KeepCertificateEntry(image, index))
    return common::Failf("{}: no certificate-table entry {}", file.string(), index);
  auto out = file;
  out += ".entry" + std::to_string(index);
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!o.flush()) return common::Fail("cannot write " + out.string());
  return out;
}

common::Result<std::string> ExtractData(const std::filesystem::path& file, const std::string& hash,
                                        const std::vector<std::string>& extra) {
  auto out = file;
  out += ".data";
  std::filesystem::remove(out);
  std::vector<std::string> argv = {"osslsigncode", "extract-data", "-h", hash};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.insert(argv.end(), {"-in", file.string(), "-out", out.string()});
  auto r = common::RunProcess(argv, LocalOnly());
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return common::Failf("osslsigncode extract-data failed: {}{}", r->out, r->err);
  std::ifstream f(out, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// A rejected signature is not an error here: the exit code is handed on unjudged, unlike in Sign
// or ExtractSignature.
common::Result<common::ProcessResult> Verify(const std::filesystem::path& pki_dir, const std::filesystem::path& file) {
  return common::RunProcess({"osslsigncode", "verify", "-CAfile", (pki_dir / "root.pem").string(), "-TSA-CAfile",
                             (pki_dir / "root.pem").string(), "-in", file.string()},
                            LocalOnly());
}

PeChecksums PeChecksumsIn(const std::string& verify_out) {
  PeChecksums c;
  std::istringstream lines(verify_out);
  for (std::string line; std::getline(lines, line);) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // For a name of spaces alone, npos + 1 wraps to 0 and the name is emptied, so it matches none
    // of the labels below.
    name.erase(name.find_last_not_of(' ') + 1);
    name.erase(0, name.find_first_not_of('\t'));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (name == "PE checksum") c.current = c.calculated = value;
    else if (name == "Current PE checksum") c.current = value;
    else if (name == "Calculated PE checksum") c.calculated = value;
  }
  return c;
}

Verdict VerifyWith(const std::filesystem::path& file, const std::filesystem::path& ca,
                   const std::filesystem::path& tsa_ca) {
  auto r = common::RunProcess(
      {"osslsigncode", "verify", "-CAfile", ca.string(), "-TSA-CAfile", tsa_ca.string(), "-in", file.string()},
      LocalOnly());
  Verdict v;
  // Without a process result the verdict keeps its defaults: not ok, zero counts and empty text.
  if (!r) return v;
  v.text = r->out + r->err;
  v.ok = r->exit_code == 0 && v.text.find("Succeeded") != std::string::npos;
  const std::string count = "Number of verified signatures: ";
  // atoi starts just after the label and stops at the first non-digit, so "Number of verified
  // signatures: 2" gives 2; without the label the count stays 0.
  if (auto n = v.text.find(count); n != std::string::npos) v.signatures = std::atoi(v.text.c_str() + n + count.size());
  const std::string stamp = "Timestamp Server Signature verification: ok";
  for (size_t at = v.text.find(stamp); at != std::string::npos; at = v.text.find(stamp, at + 1)) ++v.timestamps;
  v.checksum = PeChecksumsIn(v.text);
  return v;
}

}  // namespace testsign
