#pragma once
// The program's run: banner, usage text, command, rule and file list, the sign run or the verification
// report, the optional wait for a key. The result is the number of failed files (0 after the usage text, an
// unknown command, an invalid rule or an empty list).
namespace tarlow {

int RunCommandLine();
void ShowUsage();
// Waits for one key when standard input is a terminal; returns at once otherwise.
void WaitForKey();

}  // namespace tarlow
