/*
 * Makes the Mach-O inputs for the tests in two ways: Link and Lipo run the LLVM tools, while
 * Thin32 and RequirementSet write the bytes by hand and need no tools. The tool route finds a
 * program by name, runs it with a time limit and turns a failure into an exception, so a caller
 * should ask HaveTools first. Link's outputs can serve as Lipo's inputs, and RequirementSet's
 * result as the data that Thin32 embeds. Tree stands apart: it turns a folder into a map that
 * tests can compare.
 */
#include "tests/talvex/macho/fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "common/process.h"
#include "tests/support/tempdir.h"

namespace machotest {
namespace fs = std::filesystem;

std::string Tool(const std::string& name) {
  // The name with version 19 is preferred, so llvm-mc-19 wins over llvm-mc. The result is empty
  // when neither is on the path.
  std::string p = common::FindInPath(name + "-19");
  return p.empty() ? common::FindInPath(name) : p;
}

bool HaveTools() {
  return !Tool("llvm-mc").empty() && !Tool("ld64.lld").empty() && !Tool("llvm-lipo").empty() &&
         !Tool("llvm-objdump").empty();
}

Ran RunTool(const std::vector<std::string>& argv) {
  common::ProcessOptions o;
  o.timeout = std::chrono::minutes(2);
  auto r = common::RunProcess(argv, o);
  // -1 stands for a run that gave no exit code, with the reason in place of the output.
  if (!r) return {-1, r.error().Message()};
  // Errors come after the normal output, not mixed in the order they were printed.
  return {r->exit_code, r->out + r->err};
}

// Two folders give equal maps when their names, kinds, permissions, link targets and file contents
// agree. Times and owners are not recorded.
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> t;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& p = it->path();
    // symlink_status describes the link itself. Following it would record the target instead and
    // hide that there is a link.
    auto st = fs::symlink_status(p);
    // The mask keeps the set-id and sticky bits with the usual nine. The number is printed in
    // decimal, so 0755 appears as 493.
    const auto perms = static_cast<unsigned>(st.permissions()) & 07777;
    std::string v;
    if (fs::is_symlink(st)) v = "link " + fs::read_symlink(p).string();
    else if (fs::is_directory(st)) v = "dir " + std::to_string(perms);
    else if (!fs::is_regular_file(st)) v = "other " + std::to_string(perms);  // never opened: a FIFO would block
    else v = "file " + std::to_string(perms) + " " + testsupport::ReadBytes(p);
    // Keys are relative to root, so copies in different places can be compared.
    t[p.lexically_relative(root).string()] = v;
  }
  return t;
}

namespace {
void MustRun(const std::vector<std::string>& argv) {
  auto r = RunTool(argv);
  if (r.code != 0) throw std::runtime_error(argv[0] + " failed: " + r.out);
}
}  // namespace

// Leaves its source and object files next to the output while it works, named after it, so two
// calls must not use the same out at the same time.
void Link(const fs::path& out, const LinkSpec& spec) {
  const fs::path src = out.string() + ".s", obj = out.string() + ".o";
  std::string s =
      "  .section __TEXT,__text,regular,pure_instructions\n"
      "  .globl _main\n_main:\n  ret\n"
      "  .section __DATA,__data\nblob:\n";
  // Pads the data section with a fixed byte to make a file as large as a test needs.
  if (spec.data_bytes) s += "  .space " + std::to_string(spec.data_bytes) + ", 0x5a\n";
  testsupport::WriteBytes(src, s);
  MustRun({Tool("llvm-mc"), "-triple", spec.arch + "-apple-macos11", "-filetype=obj", src.string(), "-o", obj.string()});
  std::vector<std::string> ld{Tool("ld64.lld"), "-arch", spec.arch, "-platform_version", "macos", "11.0", "11.0"};
  if (spec.dylib) {
    ld.insert(ld.end(), {"-dylib", "-install_name", "@rpath/" + out.filename().string()});
  } else {
    ld.insert(ld.end(), {"-e", "_main"});
  }
  // Stated in both cases because lld signs arm64 output for macOS by default, so leaving the
  // option out would not give an unsigned file.
  ld.push_back(spec.adhoc ? "-adhoc_codesign" : "-no_adhoc_codesign");
  ld.insert(ld.end(), {"-o", out.string(), obj.string()});
  MustRun(ld);
  // Reached only when both tools succeeded; after a failure the two files stay behind.
  fs::remove(src);
  fs::remove(obj);
}

void Lipo(const fs::path& out, const std::vector<fs::path>& inputs) {
  std::vector<std::string> argv{Tool("llvm-lipo"), "-create"};
  for (auto& i : inputs) argv.push_back(i.string());
  argv.insert(argv.end(), {"-output", out.string()});
  MustRun(argv);
}

namespace {
// These append to the string. Mach-O fields for i386 are little-endian, requirement data is
// big-endian.
void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void Be32(std::string& s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void Name16(std::string& s, const std::string& n) {
  std::string x = n;
  // Fills up with zeros; a name longer than 16 bytes would be cut.
  x.resize(16, '\0');
  s += x;
}
}  // namespace

// For one identifier "a" the expression is 4 + 4 + 4 = 12 bytes and the requirement 24. It starts
// at 12 + 8 = 20, and the set is 44 bytes long.
std::string RequirementSet(const std::vector<std::string>& identifiers, uint32_t magic) {
  std::vector<std::string> reqs;
  for (const auto& id : identifiers) {
    std::string expr;
    Be32(expr, 2);  // identifier
    Be32(expr, static_cast<uint32_t>(id.size()));
    expr += id;
    expr.append((4 - id.size() % 4) % 4, '\0');
    std::string r;
    Be32(r, 0xfade0c00);
    Be32(r, static_cast<uint32_t>(expr.size() + 12));
    Be32(r, 1);
    reqs.push_back(r + expr);
  }
  std::string head, body;
  // Starts behind the header and index and moves on by each requirement's size, so after the loop
  // it is the total length, and it is written as such below.
  uint32_t off = static_cast<uint32_t>(12 + 8 * reqs.size());
  for (size_t i = 0; i < reqs.size(); ++i) {
    Be32(head, static_cast<uint32_t>(i + 1));
    Be32(head, off);
    off += static_cast<uint32_t>(reqs[i].size());
    body += reqs[i];
  }
  std::string set;
  Be32(set, magic);
  Be32(set, off);
  Be32(set, static_cast<uint32_t>(reqs.size()));
  return set + head + body;
}

// The file has three parts: header and commands below 0x1000, one page of code up to 0x2000, then
// 64 filler bytes and drs. Container tests patch it at fixed offsets, so a change in the order or
// size of the commands breaks them.
std::string Thin32(const std::string& drs) {
  const uint32_t linkedit_off = 0x2000;
  // The segment has to end exactly where the file ends, so drs is counted in.
  const uint32_t linkedit_size = static_cast<uint32_t>(64 + drs.size());
  std::string cmds;
  // __TEXT with one section of code at 4096.
  Le32(cmds, 0x1);
  // The segment command takes 56 bytes and its one section 68.
  Le32(cmds, 56 + 68);
  Name16(cmds, "__TEXT");
  Le32(cmds, 0x1000);   // vmaddr
  Le32(cmds, 0x2000);   // vmsize
  Le32(cmds, 0);        // fileoff
  Le32(cmds, 0x2000);   // filesize
  Le32(cmds, 5);
  Le32(cmds, 5);
  Le32(cmds, 1);        // nsects
  Le32(cmds, 0);
  Name16(cmds, "__text");
  Name16(cmds, "__TEXT");
  Le32(cmds, 0x2000);   // addr
  Le32(cmds, 0x1000);   // size
  // The commands end at 208, or 224 with requirements, so the gap up to 0x1000 leaves room for a
  // signature command.
  Le32(cmds, 0x1000);   // offset
  Le32(cmds, 4);        // align
  Le32(cmds, 0);
  Le32(cmds, 0);
  Le32(cmds, 0x80000400);  // flags
  Le32(cmds, 0);
  Le32(cmds, 0);
  // __LINKEDIT up to the end of the file.
  Le32(cmds, 0x1);
  Le32(cmds, 56);
  Name16(cmds, "__LINKEDIT");
  Le32(cmds, 0x3000);
  // Covers the segment's file size as long as drs is no longer than 4032 bytes.
  Le32(cmds, 0x1000);
  Le32(cmds, linkedit_off);
  Le32(cmds, linkedit_size);
  Le32(cmds, 1);
  Le32(cmds, 1);
  Le32(cmds, 0);
  Le32(cmds, 0);
  uint32_t ncmds = 2;
  // The third command exists only when there is data for it, and the data begins after the 64
  // filler bytes.
  if (!drs.empty()) {
    Le32(cmds, 0x2B);
    Le32(cmds, 16);
    Le32(cmds, linkedit_off + 64);
    Le32(cmds, static_cast<uint32_t>(drs.size()));
    ++ncmds;
  }
  std::string f;
  Le32(f, 0xfeedface);
  Le32(f, 7);   // i386
  Le32(f, 3);
  Le32(f, 2);   // executable
  Le32(f, ncmds);
  Le32(f, static_cast<uint32_t>(cmds.size()));
  Le32(f, 0);
  f += cmds;
  // The commands must stay below 0x1000, since resize would cut off what is longer.
  f.resize(0x1000, '\0');
  for (int i = 0; i < 0x1000; ++i) f.push_back(static_cast<char>(0x90 + (i % 7)));
  f.resize(linkedit_off, '\0');
  for (int i = 0; i < 64; ++i) f.push_back(static_cast<char>(i));
  f += drs;
  return f;
}

}  // namespace machotest
