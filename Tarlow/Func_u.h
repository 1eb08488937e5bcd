#pragma once
// What the units share: the command line, the global objects of one run with their start-up and shutdown,
// and the look-up of the user's MY certificates.
#include <string>
#include <string_view>
#include <vector>

#include "Tarlow/Config_u.h"
#include "Tarlow/IMSCrypt.h"
#include "Tarlow/Log_u.h"

namespace tarlow {

class TQuennet;

// ---- the command line ----

void SetCommandLine(int argc, const char* const* argv);
void SetCommandLine(std::vector<std::string> args);  // argument 0 is the program
int ParamCount();
std::string ParamStr(int Index);  // empty past the end
// The argument after the first one exactly equal to Switch (case-sensitive), when one follows; else empty.
std::string GetParamValue(std::string_view Switch);
// Whether an argument is '-' or '/' followed by Switch (ASCII case ignored with IgnoreCase).
bool FindCmdLineSwitch(std::string_view Switch, bool IgnoreCase = true);

// ---- the globals of one run ----

extern TLogger* Logger;
extern TConfig* AppConfig;
extern TRule* ActiveRule;
extern ICertificatesPtr MyCertificates;
extern IStorePtr CAStore;
extern IStorePtr MSCVStore;
extern IStorePtr SystemCAStore;
extern IStorePtr MyStore;
extern TQuennet* Quennet;

// Start-up before the command line is read: the logger (prefix "C", folder "<AppDataDir>/Log", active), the
// four stores, the certificate collections, the tool object. Raises when one of them cannot be made.
void StartUp();
// The reverse: tool object, configuration, logger (an empty day's file is removed), certificates and stores.
void ShutDown();
// Loads the CA and cross-certificate collections and opens the user's CA store.
void LoadCertData();
// A snapshot of the user's MY store into MyCertificates.
void LoadMyCertificates();

// Whether the file can be opened for reading and writing; otherwise false and the system's code (a running
// program's image is the sharing violation, 32; a missing file 2; no right to write 5).
bool CheckFileWritable(const std::string& FileName, winplat::DWORD& ErrorCode);

}  // namespace tarlow
