#pragma once
// talvex's process-wide settings, its start-up (logger and language), the hidden --verbose switches and
// the mirelle base address.
//
// The command tree binds its options to these settings. Strings are written on the main task before any
// other task starts; the two switches are atomic because any task may read them.
#include <atomic>
#include <string>

namespace talvex::config {

// --server / -s of sign, install, test and pellion. GetAddr() may append the default port.
extern std::string ServerAddr;
// The language setting: the system language at start; pellion's --lang / -l is bound to it.
extern std::string Lang;
// Hidden --verbose of the root command (any mix of "debug", "line", "detach", "file").
extern std::string Verbose;
// Developer switches of the Mach-O signer, set by EnableDebugConfigure.
extern std::atomic<bool> DetachMode;
extern std::atomic<bool> FileMode;

// Once at program start, before the command tree is built: logger at information level on standard output
// with full time stamps (colour only on a terminal), then Lang = system language, applied to the catalogue.
void Startup();

// At the start of every command but version. Substrings of Verbose, all that apply:
// "debug" -> debug level; "line" -> debug level and every line carries function and source location;
// "detach" -> DetachMode; "file" -> FileMode. Nothing is ever switched off again.
void EnableDebugConfigure();

// The mirelle base URL from ServerAddr: ":8080" appended (and stored back) when it holds no colon at all,
// "http://" put in front unless it already begins with "http://" or "https://". The scheme given is kept.
std::string GetAddr();
// The same rule on a given address, which receives the port as ServerAddr would.
std::string GetAddr(std::string& addr);

}  // namespace talvex::config
