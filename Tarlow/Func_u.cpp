/*
 * Holds the command-line arguments and the global objects that the rest of the program shares, and
 * tests whether a file can be opened for writing. SetCommandLine has to run before the switch
 * lookups find anything. StartUp creates the logger, the stores and Quennet, LoadMyCertificates
 * then fills the personal store, and ShutDown releases everything.
 */
#include "Tarlow/Func_u.h"

#include "Tarlow/CertBag.h"
#include "Tarlow/MSCrypt.h"
#include "Tarlow/Quennet_u.h"
#include "Tarlow/Rtl.h"
#include "platform/binding.h"
#include "platform/trust.h"

namespace tarlow {

namespace {
// A local static is built on first use, so it does not depend on the initialisation order of other
// globals.
std::vector<std::string>& Args() {
  static std::vector<std::string> args;
  return args;
}
}  // namespace

void SetCommandLine(int argc, const char* const* argv) {
  std::vector<std::string> a;
  for (int i = 0; i < argc; ++i) a.emplace_back(argv[i]);
  SetCommandLine(std::move(a));
}

void SetCommandLine(std::vector<std::string> args) { Args() = std::move(args); }

// Element 0 is the program name and is not counted; an empty list also gives 0.
int ParamCount() { return Args().empty() ? 0 : static_cast<int>(Args().size()) - 1; }

std::string ParamStr(int Index) {
  return Index >= 0 && static_cast<size_t>(Index) < Args().size() ? Args()[static_cast<size_t>(Index)] : std::string();
}

// The match is exact, prefix and case included, and the value is the argument that follows. With
// "sign /r Release", i = 2 matches and argument 3, "Release", is returned; a switch in last place
// has no value and gives an empty string.
std::string GetParamValue(std::string_view Switch) {
  for (int i = 1; i <= ParamCount(); ++i)
    if (ParamStr(i) == Switch && i < ParamCount()) return ParamStr(i + 1);
  return {};
}

// Switch is given without its prefix: "ac" matches both "-ac" and "/ac".
bool FindCmdLineSwitch(std::string_view Switch, bool IgnoreCase) {
  for (int i = 1; i <= ParamCount(); ++i) {
    const std::string a = ParamStr(i);
    if (a.empty() || (a[0] != '-' && a[0] != '/')) continue;
    std::string_view rest = std::string_view(a).substr(1);
    if (IgnoreCase ? LowerCase(rest) == LowerCase(Switch) : rest == Switch) return true;
  }
  return false;
}

TLogger* Logger = nullptr;
TConfig* AppConfig = nullptr;
// Not owned: it points to a rule inside AppConfig and is invalid once that is deleted.
TRule* ActiveRule = nullptr;
ICertificatesPtr MyCertificates;
IStorePtr CAStore;
IStorePtr MSCVStore;
IStorePtr SystemCAStore;
IStorePtr MyStore;
TQuennet* Quennet = nullptr;

// The stores must exist before LoadCertData opens them. AppConfig stays null here, as the
// command-line run creates it.
void StartUp() {
  Logger = new TLogger;
  Logger->SetFilePrefix("C");
  Logger->SetLogDir(TConfig::AppDataDir() + "/Log");
  Logger->SetActive(true);
  MyStore = TStore::Create();
  CAStore = TStore::Create();
  MSCVStore = TStore::Create();
  SystemCAStore = TStore::Create();
  LoadCertData();
  Quennet = new TQuennet;
}

// The logger is deleted last, so it outlives Quennet and the stores. Pointers are cleared as they
// go, so a second call finds nothing left to release.
void ShutDown() {
  delete Quennet;
  Quennet = nullptr;
  delete AppConfig;
  AppConfig = nullptr;
  ActiveRule = nullptr;
  if (Logger) Logger->SetActive(false);
  MyCertificates.reset();
  CAStore.reset();
  MSCVStore.reset();
  SystemCAStore.reset();
  MyStore.reset();
  delete Logger;
  Logger = nullptr;
}

void LoadCertData() {
  auto bag = [](const char* name) {
    auto r = LoadResource(name, "CERTDATA");
    if (!r) throw EStore(FormatA("Resource %s of type CERTDATA not found!", name));
    return *r;
  };
  // Both bags are fetched before either store is opened, so a missing one raises EStore while the
  // stores are still untouched.
  const std::string ca = bag("CAStore"), mscv = bag("MSCVStore");
  CAStore->OpenBuffer(ca.data(), static_cast<DWORD>(ca.size()));
  MSCVStore->OpenBuffer(mscv.data(), static_cast<DWORD>(mscv.size()));
  SystemCAStore->OpenSystem(winplat::CERT_SYSTEM_STORE_CURRENT_USER, "CA");
}

void LoadMyCertificates() {
  // The old list is dropped before its store is closed and reopened, so a repeated call reads the
  // store afresh.
  MyCertificates.reset();
  MyStore->Close();
  MyStore->OpenSystem(winplat::CERT_SYSTEM_STORE_CURRENT_USER, "MY");
  MyCertificates = MyStore->GetCertificates();
}

namespace {
const winplat::Dll kKernel32("kernel32.dll");
const winplat::Proc kCreateFileW(kKernel32, "CreateFileW");
const winplat::Proc kCloseHandle(kKernel32, "CloseHandle");
}  // namespace

bool CheckFileWritable(const std::string& FileName, winplat::DWORD& ErrorCode) {
  using namespace winplat;
  const std::u16string name = Wide(FileName);
  // Share mode 0 asks for exclusive access, so a file in use elsewhere can fail too; OPEN_EXISTING
  // keeps the test from creating a missing file.
  auto h = kCreateFileW.Call<decltype(CreateFileW)>(name.c_str(), DWORD{GENERIC_READ | GENERIC_WRITE}, DWORD{0},
                                                    static_cast<void*>(nullptr), DWORD{OPEN_EXISTING},
                                                    DWORD{FILE_ATTRIBUTE_NORMAL}, HANDLE{nullptr});
  if (!h) throw Exception(h.error().Message());
  if (*h == INVALID_HANDLE_VALUE || *h == nullptr) {
    ErrorCode = GetLastError();
    return false;
  }
  (void)kCloseHandle.Call<decltype(CloseHandle)>(*h);
  ErrorCode = 0;
  return true;
}

}  // namespace tarlow
