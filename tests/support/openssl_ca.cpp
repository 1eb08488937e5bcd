/*
 * Drives the openssl command line on files in a folder to make revocation lists and to check
 * certificates against them. The constructor lays out an authority's folder; a revocation then
 * edits the database there, and a list is generated from what the database holds at that moment,
 * so revocations must come before the list that should show them. Verification is separate and
 * uses none of the authority's state.
 */
#include "tests/support/openssl_ca.h"

#include <openssl/bn.h>

#include <ctime>
#include <sstream>

#include "common/process.h"
#include "tests/support/tempdir.h"

namespace testcrl {

namespace fs = std::filesystem;

namespace {

// "YYYYMMDDHHMMSSZ", or "YYMMDDHHMMSSZ" (UTCTime, as openssl ca keeps dates in its database) when `two_digits`.
std::string CaTime(Time t, bool two_digits) {
  const std::time_t v = t.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&v, &tm);
  char buf[32];
  // Two-digit years give 13 characters, four-digit ones 15; gmtime_r keeps the time in UTC, as the
  // closing Z says.
  std::strftime(buf, sizeof buf, two_digits ? "%y%m%d%H%M%SZ" : "%Y%m%d%H%M%SZ", &tm);
  return buf;
}

// Puts the program name in front, so args[1] in the error is the subcommand, such as "ca".
common::Result<common::ProcessResult> RunOpenssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = common::RunProcess(args);
  if (!r) return std::unexpected(r.error());
  if (r->exit_code != 0) return common::Failf("{} failed: {}{}", args[1], r->out, r->err);
  return r;
}

// BN_bn2hex writes whole bytes, so serial 10 comes out as "0A"; it is cut to "A" because Revoke
// compares it with a database field stripped the same way.
std::string SerialHex(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  while (s.size() > 1 && s.front() == '0') s.erase(s.begin());
  return s;
}

}  // namespace

OpensslCa::OpensslCa(fs::path dir, const testpki::Identity& ca) : dir_(std::move(dir)) {
  fs::create_directories(dir_);
  testsupport::WriteBytes(dir_ / "ca.pem", testpki::CertPem(ca.cert.get()));
  testsupport::WriteBytes(dir_ / "ca.key", testpki::KeyPem(ca.key.get()));
  // The database can start empty: openssl ca -revoke adds a certificate it does not find there
  // before marking it revoked.
  testsupport::WriteBytes(dir_ / "index.txt", "");
  // The number of the next list, in hex; openssl ca -gencrl advances it.
  testsupport::WriteBytes(dir_ / "crlnumber", "01\n");
  const std::string config = "[ca]\ndefault_ca = this\n[this]\ndatabase = " + (dir_ / "index.txt").string() +
                             "\ncertificate = " + (dir_ / "ca.pem").string() +
                             "\nprivate_key = " + (dir_ / "ca.key").string() +
                             "\ncrlnumber = " + (dir_ / "crlnumber").string() +
                             "\ndefault_md = sha256\nunique_subject = no\n";
  testsupport::WriteBytes(dir_ / "ca.cnf", config);
}

common::Status OpensslCa::Revoke(X509* cert, Time when) {
  testsupport::WriteBytes(dir_ / "revoke.pem", testpki::CertPem(cert));
  auto r = RunOpenssl({"ca", "-config", (dir_ / "ca.cnf").string(), "-revoke", (dir_ / "revoke.pem").string(),
                       "-crl_reason", "keyCompromise"});
  if (!r) return std::unexpected(r.error());
  // openssl ca dates a revocation now; the database line's third field ("date,reason") takes the test's date.
  std::istringstream in(testsupport::ReadBytes(dir_ / "index.txt"));
  std::string out, line;
  const std::string serial = SerialHex(cert);
  bool found = false;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    // An entry has six tab-separated fields: status, expiry, revocation date, serial, file name,
    // subject. Revoked ones (R) with this serial are changed; the other lines are copied as they
    // are.
    if (f.size() == 6 && f[0] == "R" && f[3].find_first_not_of('0') != std::string::npos &&
        f[3].substr(f[3].find_first_not_of('0')) == serial) {
      // The date is 13 characters, so a reason's comma is at index 13; the text from there on is
      // kept behind the new date.
      const size_t reason = f[2].find(',');
      f[2] = CaTime(when, true) + (reason == std::string::npos ? "" : f[2].substr(reason));
      line = f[0];
      for (size_t i = 1; i < f.size(); ++i) line += "\t" + f[i];
      found = true;
    }
    out += line + "\n";
  }
  if (!found) return common::Failf("openssl ca recorded no revocation of serial {}", serial);
  testsupport::WriteBytes(dir_ / "index.txt", out);
  return {};
}

common::Result<std::string> OpensslCa::Crl(Time last_update, Time next_update) {
  const fs::path out = dir_ / "list.pem";
  auto r = RunOpenssl({"ca", "-config", (dir_ / "ca.cnf").string(), "-gencrl", "-crl_lastupdate",
                       CaTime(last_update, false), "-crl_nextupdate", CaTime(next_update, false), "-out", out.string()});
  if (!r) return std::unexpected(r.error());
  return testsupport::ReadBytes(out);
}

// Runs the tool directly, not through RunOpenssl, because a non-zero exit is a verdict here; a
// failure to run it also gives ok = false, with the error as text. File names are fixed, so
// concurrent calls need separate scratch folders.
Judged OpensslVerify(const fs::path& scratch, X509* leaf, const std::vector<X509*>& untrusted, X509* root,
                     const std::string& crls, std::optional<Time> at) {
  fs::create_directories(scratch);
  std::string chain;
  for (X509* c : untrusted) chain += testpki::CertPem(c);
  testsupport::WriteBytes(scratch / "verify-root.pem", testpki::CertPem(root));
  testsupport::WriteBytes(scratch / "verify-untrusted.pem", chain);
  testsupport::WriteBytes(scratch / "verify-crls.pem", crls);
  testsupport::WriteBytes(scratch / "verify-leaf.pem", testpki::CertPem(leaf));
  std::vector<std::string> argv = {"openssl", "verify", "-crl_check", "-CAfile", (scratch / "verify-root.pem").string(),
                                   "-CRLfile", (scratch / "verify-crls.pem").string()};
  if (!untrusted.empty()) argv.insert(argv.end(), {"-untrusted", (scratch / "verify-untrusted.pem").string()});
  if (at) argv.insert(argv.end(), {"-attime", std::to_string(at->time_since_epoch().count())});
  argv.push_back((scratch / "verify-leaf.pem").string());
  auto r = common::RunProcess(argv);
  if (!r) return {false, r.error().Message()};
  return {r->exit_code == 0, r->out + r->err};
}

}  // namespace testcrl
