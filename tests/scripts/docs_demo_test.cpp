// What a newcomer runs first: the README's "Signing your own file" commands, run as written against the
// stand-in, and scripts/demo's progress, failure log and --keep, on a copy of the script with a build
// and set-up that take no time.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

fs::path SourceDir() {
  const char* s = std::getenv("SUITE_SOURCE_DIR");
  return s ? fs::path(s) : fs::path(SUITE_SOURCE_DIR_DEFAULT);
}

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

// The indented command lines of the README section that starts with `heading`.
std::vector<std::string> CommandBlock(const std::string& readme, const std::string& heading) {
  std::vector<std::string> lines;
  auto at = readme.find("\n" + heading + "\n");
  if (at == std::string::npos) return lines;
  std::istringstream in(readme.substr(at + heading.size() + 2));
  std::string line;
  bool in_block = false;
  while (std::getline(in, line)) {
    if (line.starts_with("## ")) break;
    if (line.starts_with("    ")) {
      in_block = true;
      lines.push_back(line.substr(4));
    } else if (in_block) {
      break;
    }
  }
  return lines;
}

common::ProcessOptions CleanEnv(const fs::path& dir) {
  common::ProcessOptions o;
  o.working_dir = dir.string();
  o.env["WINPLAT_ROOT"] = (dir / "winplat").string();
  o.env["TMPDIR"] = dir.string();
  o.env["LANG"] = "en_US.UTF-8";
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "OS", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                        "TALVEX_TSA_SERVERS", "TALVEX_TSA_CAFILE", "TALVEX_TSA_TIMEOUT"})
    o.env[v] = std::nullopt;
  o.timeout = std::chrono::minutes(3);
  return o;
}

// The quick start, line by line as the README gives it: the stub line names the state folder the other
// lines read, PORT is the stub's port, build/bin/ the built programs. A flag renamed, a file the stub
// no longer writes or a failing step fails this test.
TEST(ReadmeTest, SigningYourOwnFileRunsAsWritten) {
  std::string readme = ReadBytes(SourceDir() / "README.md");
  auto block = CommandBlock(readme, "## Signing your own file");
  ASSERT_GE(block.size(), 4u) << "README: no command block under \"## Signing your own file\"";
  ASSERT_TRUE(block[0].starts_with("build/bin/mirelle-stub --listen 127.0.0.1:0 --state /tmp/stub &")) << block[0];

  testsupport::TempDir dir;
  testsupport::StubProcess stub("mirelle-stub", dir / "stub");
  auto pe = testpe::MakePe(true, 300);
  WriteBytes(dir / "app.exe", std::string(pe.begin(), pe.end()));

  std::string script;
  for (size_t i = 1; i < block.size(); ++i) script += block[i] + "\n";
  ReplaceAll(script, "/tmp/stub", (dir / "stub").string());
  ReplaceAll(script, "127.0.0.1:PORT", stub.host_port());
  ReplaceAll(script, "build/bin/", testsupport::BinPath("talvex").parent_path().string() + "/");
  auto r = common::RunProcess({"/bin/bash", "-euo", "pipefail", "-c", script}, CleanEnv(dir.path()));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exit_code, 0) << script << r->out << r->err;
  for (const char* name : {"app-signed.exe", "app-again.exe"}) EXPECT_TRUE(fs::is_regular_file(dir / name)) << name;
  EXPECT_NE(r->out.find("Signature verification: ok"), std::string::npos) << r->out;
}

// A copy of scripts/demo with the PE part, in a tree whose set-up does nothing and whose build only
// prints `build_output` and exits with `build_status`; build/bin is the real one.
fs::path DemoTree(const fs::path& dir, const std::string& build_output, int build_status) {
  fs::path src = SourceDir() / "scripts", tree = dir / "tree";
  fs::create_directories(tree / "scripts" / "demo.d");
  fs::create_directories(tree / "build");
  fs::copy_file(src / "demo", tree / "scripts" / "demo");
  fs::copy_file(src / "demo.d" / "10-pe.sh", tree / "scripts" / "demo.d" / "10-pe.sh");
  WriteBytes(tree / "scripts" / "setup", "#!/bin/sh\nexit 0\n");
  WriteBytes(tree / "scripts" / "build",
             "#!/bin/sh\nprintf '%s' '" + build_output + "'\nexit " + std::to_string(build_status) + "\n");
  for (const char* s : {"demo", "setup", "build"}) fs::permissions(tree / "scripts" / s, fs::perms::owner_all);
  fs::create_directory_symlink(testsupport::BinPath("talvex").parent_path(), tree / "build" / "bin");
  return tree;
}

// The line of `out` that starts with `tag`, without it; empty when there is none.
std::string Field(const std::string& out, const std::string& tag) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(tag)) return line.substr(tag.size());
  return {};
}

// The working folder the demo made under the test's TMPDIR, or empty.
fs::path WorkFolder(const fs::path& dir) {
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("talvex-demo.")) return e.path();
  return {};
}

TEST(DemoTest, ProgressFailureLogAndKeep) {
  const std::string steps = "[1/4] one\n[2/4] two\n[3/4] three\n[4/4] four\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string build_output;
    int build_status;
    int exit_code;
    bool kept;  // the working folder is there afterwards
  } cases[] = {
      {"plain", {}, steps, 0, 0, false},
      {"keep", {"--keep"}, steps, 0, 0, true},
      {"failed build", {}, "[1/4] one\nerror: boom\n", 1, 1, false},
      {"unknown flag", {"--frobnicate"}, steps, 0, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir dir;
    fs::path tree = DemoTree(dir.path(), c.build_output, c.build_status);
    std::vector<std::string> argv{(tree / "scripts" / "demo").string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = common::RunProcess(argv, CleanEnv(dir.path()));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exit_code, c.exit_code) << r->out << r->err;
    fs::path work = WorkFolder(dir.path());
    EXPECT_EQ(!work.empty(), c.kept) << work;
    if (c.exit_code == 2) {
      EXPECT_NE(r->err.find("usage: scripts/demo [--keep]"), std::string::npos) << r->err;
      continue;
    }
    // The build shows where it is while it runs; a failed one shows its log.
    EXPECT_NE(r->out.find("  build: 1/4\n"), std::string::npos) << r->out;
    if (c.build_status != 0) {
      EXPECT_NE(r->err.find("The build failed:"), std::string::npos) << r->err;
      EXPECT_NE(r->err.find("error: boom"), std::string::npos) << r->err;
      continue;
    }
    EXPECT_NE(r->out.find("  build: 4/4\n"), std::string::npos) << r->out;
    EXPECT_EQ(Field(r->out, "result:            "), "every check passed") << r->out;
    // The summary says where the files are and whether they are still there, truthfully.
    std::string files = Field(r->out, "files:             ");
    if (c.kept) {
      EXPECT_EQ(files, "kept in " + work.string() + " (remove it when done)") << r->out;
      for (const char* f : {"hello-signed.exe", "hello-dual.exe", "hello-attached.exe", "mirelle/root.pem"})
        EXPECT_TRUE(fs::is_regular_file(work / f)) << f;
    } else {
      EXPECT_TRUE(files.ends_with(" is removed now; scripts/demo --keep keeps it")) << r->out;
    }
  }
}

}  // namespace
