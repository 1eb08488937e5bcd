/*
 * Declares the talvex commands and connects their flags to the signing, modifying, operator and
 * verification calls. Run builds the tree and lets cli::Execute choose the action. Except for
 * version, each action applies --verbose, checks the input it needs, copies flag values into
 * config globals or a service object, and turns the result into a message and an exit status, 0 or
 * 1. The --server text is stored in config::ServerAddr before config::GetAddr is called, so keep
 * that order when adding an action.
 */
#include "talvex/command/commands.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <optional>

#include <spdlog/spdlog.h>

#include "common/strings.h"
#include "talvex/command/operator_calls.h"
#include "talvex/command/pellionsrv.h"
#include "talvex/command/signsrv.h"
#include "talvex/formats/config/config.h"
#include "talvex/formats/i18n/ui18n.h"

#ifndef TALVEX_VERSION
#define TALVEX_VERSION "v2.32.5-10-g29fd81d"
#endif

namespace talvex::command {

using ui18n::Tr;

namespace {

// Every action starts by applying the hidden --verbose switch.
void ApplyVerbose(cli::Command& cmd) {
  // The flag is declared on the root and found through the parent chain. EnableDebugConfigure
  // takes no argument, so the text is stored first. It is a string flag and needs a value.
  config::Verbose = cmd.String("verbose");
  config::EnableDebugConfigure();
}

void PrintHelp(cli::Command& cmd) {
  std::fputs(cmd.Help().c_str(), stdout);
  std::fflush(stdout);
}

// Flags shared by sign and pellion, in the order of their table.
void AddSigningFlags(cli::Command& c) {
  // Help sorts flags by name, so this order does not show there. ts has no letter here, whereas
  // the timestamp command gives it "t".
  c.AddString("in", 'i', "", Tr(1002));
  c.AddString("out", 'o', "", Tr(1003));
  c.AddString("server", 's', "", Tr(1004));
  c.AddString("hash", 0, "sha256", Tr(1005));
  c.AddBool("dual", 0, false, Tr(1006));
  c.AddString("desc", 0, "", Tr(1007));
  c.AddString("desc_url", 0, "", Tr(1008));
  c.AddString("ts", 0, "Orvalmark", Tr(1009));
  c.AddBool("nots", 0, false, Tr(1010));
}

// The PDF placement flags: a page index from 0, and the field's upper-left corner in points from the page's
// left and top edges (no page is wider or taller than 14400 points).
std::optional<std::string> ReadPdfPlacement(cli::Command& cmd, SignSrv& s) {
  // Held in a local because end points into its buffer and is read after the call.
  const std::string page = cmd.String("pdf_page");
  char* end = nullptr;
  // strtoll sets errno on overflow but does not clear it on success, so an older error would
  // otherwise reject a good number.
  errno = 0;
  const long long n = std::strtoll(page.c_str(), &end, 10);
  // Empty text needs its own test: nothing is consumed and *end is the terminator, just as after a
  // full parse. "3" gives 3, "3a" stops at the a, and "-1" is below 0. The upper limit keeps the
  // cast to int from changing the value.
  if (page.empty() || *end != '\0' || errno != 0 || n < 0 || n > std::numeric_limits<int>::max()) {
    return fmt::format("invalid --pdf_page \"{}\": a page number from 0 is needed", page);
  }
  s.N = static_cast<int>(n);
  // Pairs each flag name with its target so both share one check and the message can name the
  // flag. On failure s may be partly filled, and the caller drops it.
  for (auto [name, target] : {std::pair{"pdf_x", &s.X}, std::pair{"pdf_y", &s.Y}}) {
    const std::string text = cmd.String(name);
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // strtod also reads "nan" and "inf". NaN compares false with both limits, so without isfinite
    // it would pass. 14400 itself is accepted, 14400.5 is not.
    if (text.empty() || *end != '\0' || errno != 0 || !std::isfinite(v) || v < 0 || v > 14400) {
      return fmt::format("invalid --{} \"{}\": a position from 0 to 14400 points is needed", name, text);
    }
    *target = v;
  }
  s.ImagePath = cmd.String("pdf_image");
  return std::nullopt;
}

int SignAction(cli::Command& cmd, bool windows) {
  ApplyVerbose(cmd);
  const std::string in = cmd.String("in");
  config::ServerAddr = cmd.String("server");
  // Both values are needed before anything else is tried; --out may be empty and is handed to Sign
  // as it is.
  if (in.empty() || config::ServerAddr.empty()) {
    spdlog::warn("Plesae specify the input and server.");
    PrintHelp(cmd);
    return 1;  // a run that signs nothing never reports success
  }
  // The flag exists just in a Windows tree. A file that already verifies is left as it is and
  // counts as success, a check that cannot be made stops the run, and any other verdict goes on to
  // signing.
  if (windows && cmd.Bool("skip")) {
    auto v = WinVerifyFile(in);
    if (!v) {
      PrintFailure(Tr(1310, v.error().Message()));
      return 1;
    }
    if (v->valid) {
      PrintLine(Tr(1309));
      return 0;
    }
  }
  SignSrv s;
  // Checked before Sign starts, whatever the input type. The flags default to "0" and pass, so
  // only a value the user gave can fail here.
  if (auto bad = ReadPdfPlacement(cmd, s)) {
    PrintFailure(Tr(1310, *bad));
    return 1;
  }
  s.HashAlgo = cmd.String("hash");
  s.SignDesc = cmd.String("desc");
  s.DualSign = cmd.Bool("dual");
  // Fixed here, while pellion takes it from its --cross flag.
  s.AddCross = true;
  s.DescURL = cmd.String("desc_url");
  s.ServerURL = config::GetAddr();
  s.TimestampSrv = cmd.String("ts");
  s.NoTimestamp = cmd.Bool("nots");
  s.CertHash = cmd.String("cert_hash");
  s.Attach = cmd.Bool("attach");
  s.JarSign = cmd.Bool("jar");
  s.Entitlements = cmd.String("entitlements");
  s.Deep = cmd.Bool("deep");
  auto r = s.Sign(in, cmd.String("out"));
  if (!r) {
    PrintFailure(Tr(1310, r.error().Message()));
    return 1;
  }
  PrintLine(Tr(1311));
  return 0;
}

// remove and timestamp: `--in` given but empty prints the help and fails.
int ModifyAction(cli::Command& cmd, int action, const std::string& ts_name) {
  ApplyVerbose(cmd);
  const std::string in = cmd.String("in");
  // The required mark makes sure --in was given, not that it holds text, so "--in=" gets this far.
  if (in.empty()) {
    PrintHelp(cmd);
    return 1;
  }
  std::string out = cmd.String("out");
  // Input "a.exe" is written to "a.exe.modified" unless --out names another file.
  if (out.empty()) out = in + ".modified";
  SignSrv s;
  // remove passes 1 with --ts and 0 without it, and timestamp passes 2. Below, the number just
  // selects the messages.
  s.MdfAction = action;
  s.TimestampSrv = ts_name;
  auto r = s.Modify(in, out);
  const bool adding = action == 2;
  if (!r) {
    spdlog::error("{}", adding ? Tr(1404, r.error().Message()) : Tr(1400, r.error().Message()));
    return 1;
  }
  spdlog::info("{}", adding ? Tr(1405) : Tr(1401));
  return 0;
}

int InstallAction(cli::Command& cmd) {
  ApplyVerbose(cmd);
  config::ServerAddr = cmd.String("server");
  const std::string code = cmd.String("auth");
  // Nothing is contacted until both the server and the code are present.
  if (config::ServerAddr.empty() || code.empty()) {
    PrintHelp(cmd);
    return 1;
  }
  auto r = InstallOperator(config::GetAddr(), code);
  if (!r) {
    spdlog::error("{}", r.error().Message());
    return 1;
  }
  return 0;
}

int TestAction(cli::Command& cmd) {
  ApplyVerbose(cmd);
  config::ServerAddr = cmd.String("server");
  if (config::ServerAddr.empty()) {
    PrintHelp(cmd);
    return 1;
  }
  auto r = TestOperator(config::GetAddr());
  if (!r) {
    spdlog::error("{}", Tr(1406, r.error().Message()));
    return 1;
  }
  spdlog::info("{}", Tr(1407));
  return 0;
}

int PellionAction(cli::Command& cmd, bool windows) {
  ApplyVerbose(cmd);
  // The default is config::Lang as it was when the tree was built. Flag and command help was
  // translated at that time too, so --lang affects later messages but not the help printed below.
  const std::string lang = cmd.String("lang");
  (void)ui18n::SetLanguage(lang);  // an unknown language keeps the current one
  config::Lang = lang;             // the raw text goes to the server
  config::ServerAddr = cmd.String("server");
  const std::string in = cmd.String("in");
  // Unlike sign, this also insists on --out and --operator.
  if (in.empty() || cmd.String("out").empty() || config::ServerAddr.empty() || cmd.String("operator").empty()) {
    PrintHelp(cmd);
    return 1;  // a run that signs nothing never reports success
  }
  if (windows && cmd.Bool("skip")) {
    auto v = WinVerifyFile(in);
    if (!v) {
      PrintFailure(Tr(1409, v.error().Message()));
      return 1;
    }
    if (v->valid) {
      PrintLine(Tr(1408));
      return 0;
    }
  }
  PellionSrv s;
  s.HashAlgo = cmd.String("hash");
  s.SignDesc = cmd.String("desc");
  s.DualSign = cmd.Bool("dual");
  s.AddCross = cmd.Bool("cross");
  s.DescURL = cmd.String("desc_url");
  // Uses the --server text unchanged, where sign passes the result of config::GetAddr.
  s.ServerURL = config::ServerAddr;
  s.TimestampSrv = cmd.String("ts");
  s.NoTimestamp = cmd.Bool("nots");
  s.CertHash = cmd.String("cert_hash");
  // Brings the thumbprint to one form, " ab12 " becoming "AB12". The same text selects the signing
  // certificate and goes into the request header.
  s.Operator = common::AsciiUpper(common::TrimSpace(cmd.String("operator")));
  s.CertFrom = cmd.String("cert_from");
  s.Attach = cmd.Bool("attach");
  auto r = s.Sign(in, cmd.String("out"));
  if (!r) {
    PrintFailure(Tr(1409, r.error().Message()));
    return 1;
  }
  PrintLine(Tr(1410));
  return 0;
}

int VerifyAction(cli::Command& cmd, const std::vector<std::string>& args) {
  ApplyVerbose(cmd);
  // args[0] is present because BuildRoot sets a minimum of one argument and Execute enforces it
  // before calling the action.
  auto v = WinVerifyFile(args[0]);
  if (!v) {
    spdlog::info("{}", Tr(1312, v.error().Message()));
    return 1;
  }
  if (!v->valid) {
    spdlog::info("{}", Tr(1312, v->reason));
    return 1;
  }
  spdlog::info("{}", Tr(1313));
  return 0;
}

}  // namespace

std::string VersionText() { return TALVEX_VERSION; }

bool WindowsFlag() {
  // getenv gives null when OS is unset, which must be tested before the string is built.
  const char* os = std::getenv("OS");
  return os && std::string(os) == "Windows_NT";
}

void PrintLine(const std::string& text) {
  std::fflush(stdout);
  std::fputs(text.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void PrintFailure(const std::string& text) {
  // stdout is buffered apart from stderr; flushing it first keeps earlier progress lines ahead of
  // the failure when both go to one terminal.
  std::fflush(stdout);
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
}

// The root has no action, so a bare "talvex" prints the help and gives 0. The texts are fetched
// while building and stored, so the language has to be chosen before this call.
std::unique_ptr<cli::Command> BuildRoot(bool windows) {
  auto root = std::make_unique<cli::Command>("talvex", "");
  // Persistent, so every command below accepts it, before or after the command name.
  root->AddPersistentString("verbose", "", Tr(1308)).hidden = true;

  {
    auto c = std::make_unique<cli::Command>("sign", Tr(1100), Tr(1101));
    // Parsing stops at the first positional, and no SetArgs call means none is allowed: "sign -i a
    // b" is rejected instead of ignoring b.
    c->SetInterspersed(false);
    AddSigningFlags(*c);
    c->AddString("cert_hash", 0, "", Tr(1012));
    c->AddBool("attach", 0, false, Tr(1015));
    c->AddBool("jar", 0, false, Tr(1102));
    c->AddBool("deep", 0, false, Tr(1103));
    c->AddString("entitlements", 0, "", Tr(1104));
    if (windows) c->AddBool("skip", 0, false, Tr(1017));
    // PDF appearance: picture file, page and position. Not in the catalogue's help, so hidden there.
    c->AddString("pdf_image", 0, "", "(PDF) picture of the visible signature: PNG, JPEG or TIFF").hidden = true;
    // The "0" defaults matter: ReadPdfPlacement rejects empty text, so an empty default would make
    // every plain sign run fail.
    c->AddString("pdf_page", 0, "0", "(PDF) page of the signature field, 0 for the first").hidden = true;
    c->AddString("pdf_x", 0, "0", "(PDF) field's left edge, in points from the page's left edge").hidden = true;
    c->AddString("pdf_y", 0, "0", "(PDF) field's top edge, in points down from the page's top edge").hidden = true;
    // windows is captured by value because the action runs after BuildRoot has returned.
    c->SetAction([windows](cli::Command& cmd, const std::vector<std::string>&) { return SignAction(cmd, windows); });
    root->Add(std::move(c));
  }
  {
    auto c = std::make_unique<cli::Command>("timestamp", Tr(1304), Tr(1305));
    c->SetInterspersed(false);
    c->AddString("in", 'i', "", Tr(1002)).required = true;
    c->AddString("out", 'o', "", Tr(1003));
    c->AddString("ts", 't', "Orvalmark", Tr(1009));
    c->SetAction([](cli::Command& cmd, const std::vector<std::string>&) {
      return ModifyAction(cmd, 2, cmd.String("ts"));
    });
    root->Add(std::move(c));
  }
  {
    auto c = std::make_unique<cli::Command>("remove", Tr(1300), Tr(1301));
    c->SetInterspersed(false);
    c->AddString("in", 'i', "", Tr(1002)).required = true;
    c->AddString("out", 'o', "", Tr(1003));
    c->AddBool("ts", 0, false, Tr(1302));
    c->AddBool("sig", 0, true, Tr(1303));  // accepted; the action follows --ts alone
    c->SetAction([](cli::Command& cmd, const std::vector<std::string>&) {
      // A bare remove gives action 0, "remove --ts" gives 1. No timestamp server is involved, so
      // the name is left empty.
      return ModifyAction(cmd, cmd.Bool("ts") ? 1 : 0, {});
    });
    root->Add(std::move(c));
  }
  {
    auto c = std::make_unique<cli::Command>("install", Tr(1107), Tr(1108));
    c->AddString("server", 's', "", Tr(1004));
    c->AddString("auth", 0, "", Tr(1109));
    c->SetAction([](cli::Command& cmd, const std::vector<std::string>&) { return InstallAction(cmd); });
    root->Add(std::move(c));
  }
  {
    auto c = std::make_unique<cli::Command>("version", Tr(1200));
    c->SetAction([](cli::Command&, const std::vector<std::string>&) {
      PrintLine(VersionText());
      return 0;
    });
    root->Add(std::move(c));
  }
  {
    auto c = std::make_unique<cli::Command>("test", Tr(1306), Tr(1307));
    c->AddString("server", 's', "", Tr(1004));
    c->SetAction([](cli::Command& cmd, const std::vector<std::string>&) { return TestAction(cmd); });
    root->Add(std::move(c));
  }
  {
    auto c = std::make_unique<cli::Command>("pellion", Tr(1000), Tr(1001));
    c->SetInterspersed(false);
    c->AddString("lang", 'l', config::Lang, Tr(1016));
    AddSigningFlags(*c);
    c->AddBool("cross", 0, false, Tr(1011));
    c->AddString("cert_hash", 0, "", Tr(1012));
    c->AddString("operator", 'u', "", Tr(1013));
    c->AddString("cert_from", 0, "", Tr(1014));
    c->AddBool("attach", 0, false, Tr(1015));
    if (windows) c->AddBool("skip", 0, false, "");
    c->SetAction([windows](cli::Command& cmd, const std::vector<std::string>&) { return PellionAction(cmd, windows); });
    root->Add(std::move(c));
  }
  if (windows) {
    auto c = std::make_unique<cli::Command>("verify [filename]", Tr(1105), Tr(1106));
    // At least one file name, with no upper limit.
    c->SetArgs(1, -1);
    c->SetAction([](cli::Command& cmd, const std::vector<std::string>& args) { return VerifyAction(cmd, args); });
    root->Add(std::move(c));
  }
  return root;
}

int Run(const std::vector<std::string>& args) {
  auto root = BuildRoot(WindowsFlag());
  int status = cli::Execute(*root, args, std::cout, std::cerr);
  // Help and parser errors use the C++ streams while PrintLine uses stdio; both streams are
  // emptied before the status goes back.
  std::cout.flush();
  std::cerr.flush();
  return status;
}

}  // namespace talvex::command
