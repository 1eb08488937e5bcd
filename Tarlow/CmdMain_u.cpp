/*
 * Turns the command line into one sign or verify run. The command, rule and file list are checked
 * in that order, and each failed check prints a message and ends with 0; only then does control
 * pass to the global Quennet, whose result becomes the exit value. Quennet and the certificate
 * stores must already exist, so StartUp has to come first.
 */
#include "Tarlow/CmdMain_u.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "Tarlow/Func_u.h"
#include "Tarlow/Quennet_u.h"
#include "Tarlow/Rtl.h"

namespace tarlow {

namespace {

constexpr const char* kUsage[] = {
    "Usage: Tarlow <command> </r <rule>> </f <file|dir>> [/ac|/kp]",
    "",
    "\tValid commands:",
    "\t\tsign           Sign files using an embedded signature.",
    "\t\tverify         Verify embedded or catalog signatures.",
    "",
    "\tParameter options:",
    "\t\t/r <rule>      [Sign/Verify] rules name.",
    "\t\t/f <file|dir>  [Sign/Verify] file or dir name.",
    "\t\t/ac            [Sign] Add additional certificate, used to drive the signature.",
    "\t\t/kp            [Verify] Perform the verification with the kernel-mode driver signing policy.",
    "\t\t/s             [Verify] Certificate status check.(may speed slower)",
    "",
    "\tExit codes:",
    "\t\t0              Sign/Verify all files success.",
    "\t\tn              Sign/Verify failure file number.",
};

int Run() {
  WriteLn(std::string("Orvalmark Signature Tools v3.2.0") + std::string(sLineBreak));
  if (ParamCount() == 0 || FindCmdLineSwitch("?", false)) {
    ShowUsage();
    return 0;
  }
  const std::string command = LowerCase(ParamStr(1));
  if (command != "sign" && command != "verify") {
    WriteLn("Unknown command!");
    return 0;
  }
  // Kept in a global because ActiveRule points into its rules; ShutDown deletes the one and clears
  // the other.
  AppConfig = new TConfig(nullptr);
  AppConfig->Load();
  const std::string rule = GetParamValue("/r");
  ActiveRule = AppConfig->Rules()->Find(rule);
  if (!ActiveRule) {
    WriteLn("The specific rule \"" + rule + "\" is invalid!");
    return 0;
  }
  for (const auto& item : ExtractStrings(",;", " ", GetParamValue("/f"))) {
    // FIFOs and devices count as absent: they are neither files nor folders.
    struct stat st {};
    // stat follows symbolic links, so a link to a file or folder is queued like its target, and a
    // path that cannot be reached is skipped without a message.
    if (::stat(item.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) Quennet->AddSignFile(item);
    else if (S_ISDIR(st.st_mode)) Quennet->AddSignDir(item);
  }
  if (Quennet->Files().empty()) {
    WriteLn("No signature files!");
    return 0;
  }
  // Opened only once there is work, so the early returns above do not touch the user's store.
  LoadMyCertificates();
  if (command == "sign") return Quennet->SignAll(FindCmdLineSwitch("ac"));
  return Quennet->SignVerify(FindCmdLineSwitch("kp"), FindCmdLineSwitch("s"));
}

void PromptAndWait() {
  WriteLn(std::string(sLineBreak) + "Press any key exit...");
  WaitForKey();
}

}  // namespace

void ShowUsage() {
  std::string text;
  for (const char* line : kUsage) text += std::string(line) + std::string(sLineBreak);
  Write(text);
}

void WaitForKey() {
  if (!::isatty(0)) return;
  termios saved{};
  if (::tcgetattr(0, &saved) != 0) return;
  termios raw = saved;
  // Without ICANON a key arrives without Enter, and without ECHO it is not shown; VMIN 1 with
  // VTIME 0 makes read block until one byte is there.
  raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(0, TCSANOW, &raw) != 0) return;
  char c = 0;
  (void)!::read(0, &c, 1);
  // A key may send several bytes (arrows, function keys): none of them is left for the shell.
  ::tcflush(0, TCIFLUSH);
  ::tcsetattr(0, TCSANOW, &saved);
}

int RunCommandLine() {
  const bool wait = FindCmdLineSwitch("wait");
  int result = 0;
  try {
    result = Run();
  } catch (...) {
    // A failed run also waits, before the exception goes on to the caller.
    if (wait) PromptAndWait();
    throw;
  }
  if (wait) PromptAndWait();
  return result;
}

}  // namespace tarlow
