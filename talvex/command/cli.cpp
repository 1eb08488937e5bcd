/*
 * Turns an argument list into one action call on a tree of commands. Execute collects leading
 * flags for the root, picks a child of the root by name, and hands the root flags plus the
 * remaining words to that command's ParseFlags, which stores values in the Flag objects
 * themselves. The action then reads them back through String, Bool and Changed, with the same
 * lookup order as the parser. Nothing resets a flag, so a second parse of the same tree would
 * start from the values left by the first.
 */
#include "talvex/command/cli.h"

#include <algorithm>
#include <sstream>

namespace talvex::cli {
namespace {

// Accepts exactly the listed spellings, so "yes" or "tRUE" is refused and out keeps its old value.
// The comma in the returns stores the result first and then yields true for "parsed".
bool ParseBool(const std::string& s, bool& out) {
  static const std::vector<std::string> yes{"1", "t", "T", "TRUE", "true", "True"};
  static const std::vector<std::string> no{"0", "f", "F", "FALSE", "false", "False"};
  if (std::find(yes.begin(), yes.end(), s) != yes.end()) return out = true, true;
  if (std::find(no.begin(), no.end(), s) != no.end()) return out = false, true;
  return false;
}

// Takes the list by value because sorting reorders it. The first pass builds both columns and
// finds the widest left one, the second pads to it. If "  -i, --in string" (17 characters) is the
// widest, "      --dual" (12) gets 17 - 12 + 3 = 8 spaces before its usage text.
std::string FlagUsages(std::vector<const Flag*> flags) {
  std::sort(flags.begin(), flags.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  std::vector<std::pair<std::string, std::string>> rows;
  size_t width = 0;
  for (const Flag* f : flags) {
    if (f->hidden) continue;
    // The six spaces stand in for "  -i, ", so long names line up whether or not a flag has a
    // letter.
    std::string left = f->shorthand ? std::string("  -") + f->shorthand + ", --" + f->name : "      --" + f->name;
    if (!f->is_bool) left += " string";
    std::string right = f->usage;
    // A default is shown when it says something: true for a bool, non-empty text for a string.
    if (f->is_bool ? f->default_value == "true" : !f->default_value.empty())
      right += f->is_bool ? " (default true)" : " (default \"" + f->default_value + "\")";
    width = std::max(width, left.size());
    rows.emplace_back(std::move(left), std::move(right));
  }
  std::string out;
  for (auto& [l, r] : rows) out += l + std::string(width - l.size() + 3, ' ') + r + "\n";
  return out;
}

}  // namespace

// The help flag is kept outside flags_, so the lookups and LocalFlags have to name it themselves.
// Name() is usable here because use_ is already initialised.
Command::Command(std::string use, std::string short_help, std::string long_help)
    : use_(std::move(use)), short_(std::move(short_help)), long_(std::move(long_help)) {
  help_flag_ = Flag{.name = "help", .shorthand = 'h', .is_bool = true, .default_value = "false", .usage = "help for " + Name()};
}

// Without a space, find gives npos and substr keeps the whole text; "verify [filename]" gives
// "verify".
std::string Command::Name() const { return use_.substr(0, use_.find(' ')); }

std::string Command::Path() const { return parent_ ? parent_->Path() + " " + Name() : Name(); }

// Takes ownership of the child. The child keeps a raw pointer back to this command, so this
// command must not move or die while its children are in use.
Command& Command::Add(std::unique_ptr<Command> child) {
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

// Looks at direct children, not deeper. The tree keeps ownership of the result.
Command* Command::Find(const std::string& name) const {
  for (auto& c : children_)
    if (c->Name() == name) return c.get();
  return nullptr;
}

// Each flag has its own allocation, so the returned reference stays valid when later additions
// make the vector grow. Callers use it to set hidden or required.
Flag& Command::AddString(std::string name, char shorthand, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = shorthand;
  // Copied before the next line moves def away; the other way round the default would be lost.
  f->default_value = def;
  f->value = std::move(def);
  f->usage = std::move(usage);
  flags_.push_back(std::move(f));
  return *flags_.back();
}

Flag& Command::AddBool(std::string name, char shorthand, bool def, std::string usage) {
  Flag& f = AddString(std::move(name), shorthand, def ? "true" : "false", std::move(usage));
  f.is_bool = true;
  return f;
}

// Has no shorthand parameter, so such a flag is reached by its long name. Storing it in
// persistent_ is what lets descendants find it through their parent chain.
Flag& Command::AddPersistentString(std::string name, std::string def, std::string usage) {
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->default_value = def;
  f->value = std::move(def);
  f->usage = std::move(usage);
  persistent_.push_back(std::move(f));
  return *persistent_.back();
}

// Own flags come before persistent ones, so a command can shadow an inherited name. The walk
// starts at this command, which therefore sees its own persistent flags too.
Flag* Command::Lookup(const std::string& name) {
  if (name == "help") return &help_flag_;
  for (auto& f : flags_)
    if (f->name == name) return f.get();
  for (Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_)
      if (f->name == name) return f.get();
  return nullptr;
}

Flag* Command::LookupShort(char ch) {
  if (ch == 'h') return &help_flag_;
  for (auto& f : flags_)
    if (f->shorthand == ch) return f.get();
  for (Command* c = this; c; c = c->parent_)
    for (auto& f : c->persistent_)
      if (f->shorthand == ch) return f.get();
  return nullptr;
}

// The cast is needed because Lookup hands out a writable flag for the parser; here it is just
// read. An unknown name gives empty text, not an error, so a misspelt name goes unnoticed.
std::string Command::String(const std::string& name) const {
  auto* f = const_cast<Command*>(this)->Lookup(name);
  return f ? f->value : std::string();
}

// One comparison is enough because ParseFlags stores "1", "T" and the like as "true".
bool Command::Bool(const std::string& name) const { return String(name) == "true"; }

bool Command::Changed(const std::string& name) const {
  auto* f = const_cast<Command*>(this)->Lookup(name);
  return f && f->changed;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> v{&help_flag_};
  for (auto& f : flags_) v.push_back(f.get());
  for (auto& f : persistent_) v.push_back(f.get());
  return v;
}

// Starts at the parent: this command's own persistent flags are already in LocalFlags and would
// otherwise be listed twice.
std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> v;
  for (Command* c = parent_; c; c = c->parent_)
    for (auto& f : c->persistent_) v.push_back(f.get());
  return v;
}

std::string Command::Usage() const {
  std::string u = "Usage:\n";
  if (Runnable()) {
    u += "  " + (parent_ ? parent_->Path() + " " : std::string()) + use_ + " [flags]\n";
  }
  if (!children_.empty()) {
    u += "  " + Path() + " [command]\n\nAvailable Commands:\n";
    // The name column is at least 11 wide, so "sign" is followed by 11 - 4 + 1 = 8 spaces.
    size_t pad = 11;
    for (auto& c : children_) pad = std::max(pad, c->Name().size());
    for (auto& c : children_) {
      std::string n = c->Name();
      u += "  " + n + std::string(pad - n.size() + 1, ' ') + c->Short() + "\n";
    }
  }
  u += "\nFlags:\n" + FlagUsages(LocalFlags());
  std::string inherited = FlagUsages(InheritedFlags());
  // Hidden flags produce no rows, so the heading disappears when no inherited flag is visible.
  if (!inherited.empty()) u += "\nGlobal Flags:\n" + inherited;
  if (!children_.empty()) u += "\nUse \"" + Path() + " [command] --help\" for more information about a command.\n";
  return u;
}

std::string Command::Help() const {
  const std::string& text = long_.empty() ? short_ : long_;
  std::string h;
  if (!text.empty()) h = text + "\n\n";
  return h + Usage();
}

// Values are written as the scan goes, so flags before a bad one stay set when an error text is
// returned. args is appended to, not cleared.
std::string Command::ParseFlags(const std::vector<std::string>& in, std::vector<std::string>& args, bool& help) {
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (a == "--") {
      args.insert(args.end(), in.begin() + static_cast<long>(i) + 1, in.end());
      break;
    }
    // An empty word and a lone "-" count as positional. With interspersing off, the first
    // positional also sends everything after it to args, even words that look like flags.
    if (a.size() < 2 || a[0] != '-') {
      if (!interspersed_) {
        args.insert(args.end(), in.begin() + static_cast<long>(i), in.end());
        break;
      }
      args.push_back(a);
      continue;
    }
    // Captures i by reference because a string flag without a value consumes the next word.
    // has_value keeps "--out=" (an explicit empty value) apart from "--out".
    auto set = [&](Flag* f, const std::string& shown, bool has_value, std::string value) -> std::string {
      if (f->is_bool) {
        // A bool never takes the next word: "--dual false" sets it to true and leaves "false" as a
        // positional. Use "--dual=false" to turn it off.
        bool b = true;
        if (has_value && !ParseBool(value, b))
          return "invalid argument \"" + value + "\" for \"" + shown + "\" flag: strconv.ParseBool: parsing \"" +
                 value + "\": invalid syntax";
        f->value = b ? "true" : "false";
      } else {
        if (!has_value) {
          if (i + 1 >= in.size()) return "flag needs an argument: " + shown;
          // Taken as it stands, even if it starts with a dash.
          value = in[++i];
        }
        f->value = std::move(value);
      }
      f->changed = true;
      if (f == &help_flag_ && f->value == "true") help = true;
      return {};
    };
    if (a[1] == '-') {
      std::string body = a.substr(2);
      size_t eq = body.find('=');
      // The split is at the first "=", so "--desc=a=b" stores "a=b".
      std::string name = body.substr(0, eq);
      Flag* f = Lookup(name);
      if (!f) return "unknown flag: --" + name;
      std::string err = set(f, "--" + name, eq != std::string::npos, eq == std::string::npos ? "" : body.substr(eq + 1));
      if (!err.empty()) return err;
      continue;
    }
    // One or more one-letter flags: -i value, -ivalue, -i=value, -hb...
    for (size_t k = 1; k < a.size(); ++k) {
      Flag* f = LookupShort(a[k]);
      if (!f) return std::string("unknown shorthand flag: '") + a[k] + "' in " + a;
      std::string shown = std::string("'") + a[k] + "' in " + a;
      std::string rest = a.substr(k + 1);
      // A bool letter not followed by "=" lets the loop go on to the next letter. Any other flag
      // uses up the rest of the word, hence the break below.
      if (f->is_bool && (rest.empty() || rest[0] != '=')) {
        std::string err = set(f, shown, false, {});
        if (!err.empty()) return err;
        continue;
      }
      // "-i=x", "-ix" and "-i x" all store "x", while "-i=" stores empty text and leaves the next
      // word alone.
      if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
      else if (rest.empty()) {
        if (i + 1 >= in.size()) return std::string("flag needs an argument: '") + a[k] + "' in " + a;
        rest = in[++i];
      }
      std::string err = set(f, shown, true, rest);
      if (!err.empty()) return err;
      break;
    }
  }
  return {};
}

int Execute(Command& root, const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  auto reject = [&](Command& c, const std::string& msg, bool usage) {
    err << "Error: " << msg << "\n";
    if (usage) err << c.Usage();
    else err << "Run '" << c.Path() << " --help' for usage.\n";
    return 1;
  };

  // Root flags may come before the command name.
  size_t i = 0;
  std::vector<std::string> root_flags;
  // A long string flag written without "=" takes the following word along, so that in "--verbose x
  // sign" the x is not mistaken for the command name.
  while (i < argv.size() && argv[i].size() > 1 && argv[i][0] == '-') {
    root_flags.push_back(argv[i]);
    Flag* f = nullptr;
    const std::string& a = argv[i];
    if (a.starts_with("--") && a.find('=') == std::string::npos) f = root.Lookup(a.substr(2));
    ++i;
    if (f && !f->is_bool && i < argv.size()) root_flags.push_back(argv[i++]);
  }
  Command* cmd = &root;
  std::vector<std::string> rest;
  if (i < argv.size()) {
    const std::string& name = argv[i];
    // An unknown topic is still a help request: it prints to out and gives 0, unlike an unknown
    // command.
    if (name == "help") {
      // "talvex help [command]"
      Command* target = &root;
      if (i + 1 < argv.size()) {
        target = root.Find(argv[i + 1]);
        if (!target) {
          out << "Unknown help topic [`" << argv[i + 1] << "`]\n" << root.Usage();
          return 0;
        }
      }
      out << target->Help();
      return 0;
    }
    cmd = root.Find(name);
    if (!cmd) return reject(root, "unknown command \"" + name + "\" for \"" + root.Name() + "\"", false);
    rest.assign(argv.begin() + static_cast<long>(i) + 1, argv.end());
  }
  std::vector<std::string> all = root_flags;
  // Root flags go first. Behind a positional they would be lost to a command that stops at the
  // first one, and in front a later repeat of the same flag wins.
  all.insert(all.end(), rest.begin(), rest.end());

  std::vector<std::string> args;
  bool help = false;
  std::string perr = cmd->ParseFlags(all, args, help);
  if (!perr.empty()) return reject(*cmd, perr, true);
  // Tested before the required flags and argument counts, so "timestamp --help" works without
  // --in. A parse error still comes first.
  if (help) {
    out << cmd->Help();
    return 0;
  }
  if (!cmd->Runnable()) {
    if (!args.empty()) return reject(root, "unknown command \"" + args[0] + "\" for \"" + root.Name() + "\"", false);
    out << cmd->Help();
    return 0;
  }
  std::vector<std::string> missing;
  // Looks at changed, not at the value, so "--in=" passes and the action must handle the empty
  // text.
  for (auto& f : cmd->flags_)
    if (f->required && !f->changed) missing.push_back("\"" + f->name + "\"");
  if (!missing.empty()) {
    std::string list;
    for (auto& m : missing) list += (list.empty() ? "" : " ") + m;
    return reject(*cmd, "required flag(s) " + list + " not set", true);
  }
  if (static_cast<int>(args.size()) < cmd->min_args_)
    return reject(*cmd, "requires at least " + std::to_string(cmd->min_args_) + " arg(s), only received " +
                            std::to_string(args.size()), true);
  // The maximum defaults to 0, so a command without SetArgs rejects any positional. args[0] exists
  // because the count exceeds a limit of at least 0.
  if (cmd->max_args_ >= 0 && static_cast<int>(args.size()) > cmd->max_args_)
    return reject(*cmd, "unknown command \"" + args[0] + "\" for \"" + cmd->Path() + "\"", true);
  return cmd->action_(*cmd, args);
}

}  // namespace talvex::cli
