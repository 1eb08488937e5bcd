#pragma once
// A small command-tree parser for talvex: commands with string and bool flags, one-letter forms, required
// flags, persistent (inherited) flags, help output and parser errors in the usual "Error: ..." shape.
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace talvex::cli {

struct Flag {
  std::string name;
  char shorthand = 0;
  bool is_bool = false;
  std::string default_value;  // "true"/"false" for bools
  std::string usage;
  bool hidden = false;
  bool required = false;

  std::string value;
  bool changed = false;  // given on the command line
};

class Command;
// An action returns the process exit status.
using Action = std::function<int(Command&, const std::vector<std::string>& args)>;

class Command {
 public:
  Command(std::string use, std::string short_help, std::string long_help = {});

  // `use` is "name [args...]"; the first word is the name.
  std::string Name() const;
  std::string Path() const;  // "talvex sign"
  const std::string& Short() const { return short_; }

  Command& Add(std::unique_ptr<Command> child);
  const std::vector<std::unique_ptr<Command>>& Children() const { return children_; }
  Command* Find(const std::string& name) const;

  Flag& AddString(std::string name, char shorthand, std::string def, std::string usage);
  Flag& AddBool(std::string name, char shorthand, bool def, std::string usage);
  Flag& AddPersistentString(std::string name, std::string def, std::string usage);

  std::string String(const std::string& name) const;
  bool Bool(const std::string& name) const;
  bool Changed(const std::string& name) const;

  // Flags stop at the first positional argument (flags must come first).
  void SetInterspersed(bool on) { interspersed_ = on; }
  // Positional argument count limits; max -1 = no upper limit.
  void SetArgs(int min, int max) { min_args_ = min; max_args_ = max; }
  void SetAction(Action a) { action_ = std::move(a); }
  bool Runnable() const { return static_cast<bool>(action_); }

  std::string Help() const;   // long (or short) help, then the usage
  std::string Usage() const;

 private:
  friend int Execute(Command& root, const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);
  Flag* Lookup(const std::string& name);
  Flag* LookupShort(char c);
  std::vector<const Flag*> LocalFlags() const;
  std::vector<const Flag*> InheritedFlags() const;
  // Parses this command's flags; fills `args`; an error text on failure. Sets `help` for -h/--help.
  std::string ParseFlags(const std::vector<std::string>& in, std::vector<std::string>& args, bool& help);

  std::string use_, short_, long_;
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
  std::vector<std::unique_ptr<Flag>> flags_;
  std::vector<std::unique_ptr<Flag>> persistent_;
  Flag help_flag_;
  bool interspersed_ = true;
  int min_args_ = 0, max_args_ = 0;
  Action action_;
};

// Runs the command line (argv without the program name). Help requested by the user prints to `out` and gives
// 0; a rejected command line prints "Error: ..." and the usage to `err` and gives 1.
int Execute(Command& root, const std::vector<std::string>& argv, std::ostream& out, std::ostream& err);

}  // namespace talvex::cli
