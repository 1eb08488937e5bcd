/*
 * Keeps a private SoftHSM2 token store in a temporary folder and works on it through command-line
 * tools and the shim's control functions. The constructor writes the configuration before
 * exporting its path, so the tools started later find this store. AddToken() reads the slot and
 * serial from the tools' printed output and therefore depends on its wording.
 */
#include "tests/support/softhsm.h"

#include <dlfcn.h>

#include <regex>
#include <stdexcept>

#include "common/process.h"

namespace testsupport {

std::filesystem::path SoftHsmModule() { return SOFTHSM2_MODULE_PATH; }
std::filesystem::path EtokenShimModule() { return ETOKEN_SHIM_PATH; }

SoftHsm::SoftHsm() {
  bin_ = dir_ / "bin";
  std::filesystem::create_directories(bin_ / "lib");
  std::filesystem::create_directories(dir_ / "tokens");
  std::filesystem::create_symlink(EtokenShimModule(), module());
  WriteBytes(dir_ / "softhsm2.conf", "directories.tokendir = " + (dir_ / "tokens").string() +
                                         "\nobjectstore.backend = file\nlog.level = ERROR\n");
  conf_ = std::make_unique<ScopedEnv>("SOFTHSM2_CONF", (dir_ / "softhsm2.conf").string());
}

SoftToken SoftHsm::AddToken(const std::string& label, const std::string& so_pin, const std::string& user_pin) {
  auto r = common::RunProcess({"softhsm2-util", "--init-token", "--free", "--label", label, "--so-pin", so_pin,
                               "--pin", user_pin},
                              {.timeout = std::chrono::seconds(30)});
  if (!r || r->exit_code != 0) throw std::runtime_error("softhsm2-util --init-token failed: " + (r ? r->err : ""));
  std::smatch m;
  static const std::regex re("reassigned to slot ([0-9]+)");
  if (!std::regex_search(r->out, m, re)) throw std::runtime_error("no slot in: " + r->out);
  SoftToken t;
  // Initialising a token moves it to a new slot, so the number is taken from the tool's message.
  t.slot = std::stoul(m[1].str());
  t.label = label;
  // SoftHSM2 derives the slot ID from the low 32 bits of the serial (hex): show-slots names it.
  auto s = common::RunProcess({"softhsm2-util", "--show-slots"}, {.timeout = std::chrono::seconds(30)});
  // The serial is optional: if the listing fails or has no match, it stays empty and nothing is
  // thrown.
  if (s) {
    // The newline keeps slot 12 from matching slot 123. Searching from there makes the first
    // serial found the one of this slot.
    auto pos = s->out.find("Slot " + std::to_string(t.slot) + "\n");
    static const std::regex sre("Serial number:\\s+([0-9a-f]+)");
    std::smatch sm;
    std::string rest = pos == std::string::npos ? std::string() : s->out.substr(pos);
    if (std::regex_search(rest, sm, sre)) t.serial = sm[1].str();
  }
  return t;
}

const ShimControl& SoftHsm::shim() {
  if (bound_) return shim_;
  // The handle is never closed, so the bound pointers stay valid.
  void* h = dlopen(module().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) throw std::runtime_error(std::string("cannot load the shim: ") + dlerror());
  // The cast takes its type from the field, so each declaration in ShimControl must match the
  // shim's real signature.
  auto bind = [&](auto& fn, const char* name) {
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(h, name));
    if (!fn) throw std::runtime_error(std::string("shim lacks ") + name);
  };
  bind(shim_.Unplug, "EtokenShim_Unplug");
  bind(shim_.Plug, "EtokenShim_Plug");
  bind(shim_.SetFips, "EtokenShim_SetFips");
  bind(shim_.FailNextInitialize, "EtokenShim_FailNextInitialize");
  bind(shim_.ZeroSessionOnInit, "EtokenShim_ZeroSessionOnInit");
  bind(shim_.LastInitTokenInit, "EtokenShim_LastInitTokenInit");
  bind(shim_.LastSignInputLen, "EtokenShim_LastSignInputLen");
  bind(shim_.WaitUnsupported, "EtokenShim_WaitUnsupported");
  bind(shim_.WaitCalls, "EtokenShim_WaitCalls");
  bind(shim_.Fail, "EtokenShim_Fail");
  // Set only after every lookup succeeded, so a call that threw is tried again in full.
  bound_ = true;
  return shim_;
}

common::Result<std::pair<int, std::string>> SoftHsm::Pkcs11Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"pkcs11-tool", "--module", SoftHsmModule().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = common::RunProcess(argv, {.timeout = std::chrono::seconds(60)});
  // Only a failed run is an error; a non-zero exit status is returned as a normal result.
  if (!r) return std::unexpected(r.error());
  return std::make_pair(r->exit_code, r->out + r->err);
}

}  // namespace testsupport
