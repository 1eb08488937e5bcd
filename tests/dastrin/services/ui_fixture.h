#pragma once
// dastrin as the user interface sees it: the built program in a folder of its own, with a local code-signing
// certificate, an operator installed from mirelle-stub, pellion-stub's ready operator with a certificate another
// operator shares with it, tsa-stub for timestamps and sign rules seeded into its configuration file; every
// call made with tools/dastrin-call (Python, Debian's python3-grpcio).
#include <google/protobuf/text_format.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/process.h"
#include "dastrin/foundation/config.h"
#include "proto/sign.pb.h"
#include "tests/support/dastrin_home.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace uitest {

namespace fs = std::filesystem;

// One call through dastrin-call: the replies in text form and the final status line.
struct Call {
  std::vector<std::string> replies;
  std::string status;  // "OK", or "CODE: text"
  int exit_code = -1;  // dastrin-call's
  bool ok() const { return status == "OK"; }
  template <typename T>
  std::vector<T> As() const {
    std::vector<T> out;
    for (const auto& r : replies) {
      T m;
      if (!google::protobuf::TextFormat::ParseFromString(r, &m)) throw std::runtime_error("cannot parse " + r);
      out.push_back(std::move(m));
    }
    return out;
  }
};

class Ui {
 public:
  Ui() {
    const auto& env = home_.Env();
    pki_.WriteTo(dir_ / "pki");
    // The local certificate, and trust in the three roots (the test CA, mirelle-stub's, tsa-stub's).
    tsa_ = std::make_unique<testsupport::StubProcess>("tsa-stub", dir_ / "tsa");
    mirelle_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", dir_ / "mirelle");
    pellion_ = std::make_unique<testsupport::StubProcess>("pellion-stub", dir_ / "pellion",
                                                          std::vector<std::string>{"--hold-ms", "200"});
    testsupport::WriteBytes(dir_ / "pw", "pw\n");
    testsupport::WriteBytes(dir_ / "leaf.p12", testpki::Pkcs12(pki_.leaf_rsa.key.get(), pki_.leaf_rsa.cert.get(),
                                                               {pki_.intermediate.cert.get()}, "pw"));
    Admin({"import", (dir_ / "leaf.p12").string(), "--password-file", (dir_ / "pw").string()});
    Admin({"add-cert", (dir_ / "pki" / "intermediate.pem").string(), "--store", "CA"});
    // pellion-stub's ready operator is this user's pellion operator.
    Admin({"import", (dir_ / "pellion" / "operator.p12").string(), "--password-file",
           (dir_ / "pellion" / "operator.pass").string()});
    for (const fs::path& root : {dir_ / "pki" / "root.pem", dir_ / "mirelle" / "root.pem", dir_ / "tsa" / "tsa-root.pem",
                                 dir_ / "pellion" / "root.pem"}) {
      Admin({"add-cert", root.string(), "--store", "ROOT"});
      roots_ += testsupport::ReadBytes(root);
    }
    testsupport::WriteBytes(dir_ / "roots.pem", roots_);
    leaf_ = testpki::Sha1Thumbprint(pki_.leaf_rsa.cert.get());
    signer_ = testsupport::ReadLine(dir_ / "mirelle" / "signer.sha1");
    tsa_pair_ = tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161";
    pellion_signer_ = testsupport::ReadLine(dir_ / "pellion" / "signer.sha1");
    pellion_op_ = testsupport::ReadLine(dir_ / "pellion" / "operator.sha1");
    // operator2 shares its certificate with this user's operator, who redeems the token.
    (void)PellionClient({"share", "--owner", "operator2", "--to", "operator", "--credential", "shared"});
    shared_ = testsupport::ReadLine(dir_ / "pellion" / "shared.sha1");

    // The operator, installed the way a user does it: talvex install.
    common::ProcessOptions o;
    for (const auto& [k, v] : env) o.env[k] = v;
    auto r = common::RunProcess({testsupport::BinPath("talvex").string(), "install", "-s", mirelle_->host_port(),
                                 "--auth", testsupport::ReadLine(dir_ / "mirelle" / "install-token")},
                                o);
    if (!r || r->exit_code != 0) throw std::runtime_error("talvex install failed");
    auto ops = nlohmann::json::parse(testsupport::ReadBytes(dir_ / "mirelle" / "operators.json"));
    op_ = ops.back().at("sha1").get<std::string>();
  }

  // Seeds the configuration once (as the management service will), then starts dastrin, stopping one that
  // runs first. `log_file`: dastrin logs to home().log() (appended) instead of its standard output.
  void Start(std::vector<std::pair<std::string, std::string>> extra_env = {}, bool log_file = false) {
    dastrin_.reset();
    if (rules_.empty()) {
      dastrin::config::Store st;
      if (!st.Load(home_.config())) throw std::runtime_error("config");
      (void)st.SetServerConfig({"Mirelle", mirelle_->host_port(), op_});
      (void)st.SetServerConfig({"Pellion", pellion_->host_port(), pellion_op_});
      Rule(st, "local", "Local", leaf_, leaf_, tsa_pair_);
      Rule(st, "local-nots", "Local", leaf_, leaf_, "");
      Rule(st, "mirelle", "Mirelle", signer_, signer_, "Orvalmark");
      Rule(st, "mirelle-nots", "Mirelle", signer_, signer_, "");
      Rule(st, "mirelle-tsa", "Mirelle", signer_, signer_, tsa_pair_);
      Rule(st, "mirelle-skip", "Mirelle", signer_, signer_, "", "1");
      Rule(st, "pellion", "Pellion", pellion_signer_, pellion_signer_, "Orvalmark");
      Rule(st, "pellion-nots", "Pellion", pellion_signer_, pellion_signer_, "");
      Rule(st, "pellion-tsa", "Pellion", pellion_signer_, pellion_signer_, tsa_pair_);
      Rule(st, "share", "Share", shared_, shared_, "Orvalmark");
    }
    auto launch = home_.Start({{"TALVEX_TSA_CAFILE", (dir_ / "tsa" / "tsa-root.pem").string()},
                               {"no_proxy", "127.0.0.1,localhost"}});
    for (auto& e : extra_env) launch.env.push_back(std::move(e));
    if (log_file) {
      launch.args.insert(launch.args.end(), {"-logPath", home_.log().string()});
      launch.ready_file = home_.log().string();
    }
    dastrin_ = std::make_unique<testsupport::StubProcess>("dastrin", launch);
  }

  Call Do(const std::string& op, const std::string& request = "") const {
    std::vector<std::string> argv{testsupport::BinPath("dastrin-call").string(), "--addr", dastrin_->host_port(), op,
                                  request};
    common::ProcessOptions o;
    o.timeout = std::chrono::minutes(5);
    auto r = common::RunProcess(argv, o);
    if (!r) throw std::runtime_error(r.error().Message());
    Call c;
    c.exit_code = r->exit_code;
    std::string line;
    for (size_t start = 0; start < r->out.size();) {
      size_t nl = r->out.find('\n', start);
      if (nl == std::string::npos) nl = r->out.size();
      line = r->out.substr(start, nl - start);
      start = nl + 1;
      if (line.starts_with("status: ")) c.status = line.substr(8);
      else c.replies.push_back(line);
    }
    if (c.status.empty()) throw std::runtime_error("dastrin-call: " + r->out + r->err);
    return c;
  }

  // pellion_client.py (Python, independent of our code) against pellion-stub; its standard output.
  std::string PellionClient(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{"/usr/bin/python3", "-s", "-B",
                                  std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/support/pellion_client.py", args[0],
                                  "--proto", std::string(SUITE_SOURCE_DIR_DEFAULT) + "/proto", "--server",
                                  pellion_->host_port(), "--state", (dir_ / "pellion").string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    common::ProcessOptions o;
    o.timeout = std::chrono::minutes(2);
    auto r = common::RunProcess(argv, o);
    if (!r || r->exit_code != 0)
      throw std::runtime_error("pellion_client.py " + args[0] + " failed: " + (r ? r->out + r->err : r.error().Message()));
    return r->out;
  }

  // Sign through the stream; the replies as messages.
  std::vector<drpc::SignResp> Sign(const fs::path& file, const std::string& rule, const std::string& mode,
                                   std::string* status = nullptr) const {
    auto c = Do("Sign", "file_name: " + Quote(file.string()) + " rule_id: " + Quote(rules_.at(rule)) +
                            " sign_mode: " + mode);
    if (status) *status = c.status;
    return c.As<drpc::SignResp>();
  }

  fs::path Pe(const std::string& name, size_t extra = 700) const {
    auto pe = testpe::MakePe(false, extra);
    testsupport::WriteBytes(dir_ / "files" / name, std::string(pe.begin(), pe.end()));
    return dir_ / "files" / name;
  }
  testsign::Verdict Verify(const fs::path& file) const {
    return testsign::VerifyWith(file, dir_ / "roots.pem", dir_ / "roots.pem");
  }
  // The audit log's texts, oldest first, read with the sqlite3 program.
  std::vector<std::string> Audit() const {
    auto r = common::RunProcess({"sqlite3", home_.db().string(), "select log from audit_logs order by id;"});
    std::vector<std::string> out;
    if (!r || r->exit_code != 0) return {"<sqlite3 failed>"};
    for (size_t start = 0; start < r->out.size();) {
      size_t nl = r->out.find('\n', start);
      if (nl == std::string::npos) nl = r->out.size();
      out.push_back(r->out.substr(start, nl - start));
      start = nl + 1;
    }
    return out;
  }
  // A text-format string literal; control characters as octal escapes (a literal cannot hold a line feed).
  static std::string Quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
      if (static_cast<unsigned char>(c) < 0x20) {
        out += fmt::format("\\{:03o}", static_cast<unsigned>(c));
        continue;
      }
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    return out + "\"";
  }

  // winplat-admin on this dastrin's platform root: its result, or (Admin) nothing, failing with its message.
  common::ProcessResult RunAdmin(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{testsupport::BinPath("winplat-admin").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    common::ProcessOptions o;
    for (const auto& [k, v] : home_.Env()) o.env[k] = v;
    auto r = common::RunProcess(argv, o);
    if (!r) throw std::runtime_error("winplat-admin " + args[0] + ": " + r.error().Message());
    return *r;
  }
  void Admin(const std::vector<std::string>& args) const {
    auto r = RunAdmin(args);
    if (r.exit_code != 0) throw std::runtime_error("winplat-admin " + args[0] + " failed: " + r.err);
  }

  const testsupport::TempDir& dir() const { return dir_; }
  const testsupport::DastrinHome& home() const { return home_; }
  const testpki::Pki& pki() const { return pki_; }
  testsupport::StubProcess& dastrin() { return *dastrin_; }
  testsupport::StubProcess& mirelle() { return *mirelle_; }
  testsupport::StubProcess& pellion() { return *pellion_; }
  const std::string& rule(const std::string& name) const { return rules_.at(name); }

 private:
  void Rule(dastrin::config::Store& st, const std::string& name, const std::string& from, const std::string& sha1,
            const std::string& sha2, const std::string& ts, const std::string& skip = "0") {
    dastrin::config::Rule r;
    r.Name = name;
    r.For = from;
    r.CertHash = sha1;
    r.SHA2CertHash = sha2;
    r.Timestamp = ts;
    r.SkipSgined = skip;
    r.Desc = "demo";
    if (!st.AddRule(r)) throw std::runtime_error("rule");
    rules_[name] = r.ID;
  }

  testsupport::TempDir dir_;
  testsupport::DastrinHome home_;
  testpki::Pki pki_ = testpki::Make();
  std::unique_ptr<testsupport::StubProcess> tsa_, mirelle_, pellion_, dastrin_;
  std::string roots_, leaf_, signer_, op_, tsa_pair_, pellion_signer_, pellion_op_, shared_;
  std::map<std::string, std::string> rules_;
};

}  // namespace uitest
