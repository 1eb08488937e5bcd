#pragma once
// Mach-O fixtures made at test time: executables and libraries linked by ld64.lld from a few lines of
// assembly (x86_64 and arm64, with or without lld's own ad-hoc signature), fat files from llvm-lipo, and
// small hand-built 32-bit files for what the linker cannot make.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace machotest {

// The LLVM tool `name` (version 19 preferred); empty when missing.
std::string Tool(const std::string& name);
// True when llvm-mc, ld64.lld, llvm-lipo and llvm-objdump are all there.
bool HaveTools();

struct LinkSpec {
  std::string arch = "x86_64";  // or "arm64"
  bool adhoc = false;           // lld's own ad-hoc signature
  size_t data_bytes = 20000;    // size of a data section, to spread the code over several pages
  bool dylib = false;
};
// Links into `out`; aborts the test program on failure.
void Link(const std::filesystem::path& out, const LinkSpec& spec);
void Lipo(const std::filesystem::path& out, const std::vector<std::filesystem::path>& inputs);

// A 32-bit i386 executable built by hand: __TEXT (one section at 4096), __LINKEDIT at the end. With
// `drs`, an LC_DYLIB_CODE_SIGN_DRS command pointing at that requirement set inside __LINKEDIT.
std::string Thin32(const std::string& drs = {});
// A requirement set of requirements each holding `identifier "<name>"`. Linkers write the library
// requirements of LC_DYLIB_CODE_SIGN_DRS in the same form as a list of designated requirements, magic
// 0xfade0c05.
std::string RequirementSet(const std::vector<std::string>& identifiers, uint32_t magic = 0xfade0c01);

// Everything below `root`, not following links: relative path -> kind, permission bits and contents (or link
// target). Two equal trees hold the same files, folders and links.
std::map<std::string, std::string> Tree(const std::filesystem::path& root);

// Runs a program; its exit code and both streams.
struct Ran {
  int code = -1;
  std::string out;
};
Ran RunTool(const std::vector<std::string>& argv);

}  // namespace machotest
