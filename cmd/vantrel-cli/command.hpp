#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

// A small subcommand framework: each command is a list of words ("type register"),
// its flags (each optionally backed by an environment variable and a default), its
// positional arguments and the function that runs it. Every command answers --help.
namespace vantrel::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the node refused, or verify found faults
inline constexpr int kExitUsage = 2;   // wrong usage, missing settings, unreachable services

struct Flag {
  std::string Name;       // without the leading "--"
  std::string ValueName;  // shown in help; empty for a switch
  std::string Help;
  std::string Env;      // environment variable read when the flag is not given
  std::string Default;  // used when neither is set
};

class Invocation;

struct Command {
  std::vector<std::string> Words;
  std::string ArgsUsage;  // e.g. "NAME"
  std::string Summary;
  std::string Details;  // shown by --help after the usage line
  std::vector<Flag> Flags;
  size_t MinArgs = 0;
  size_t MaxArgs = 0;
  std::function<int(const Invocation&)> Run;
};

using EnvLookup = std::function<const char*(const char* name)>;

// What one run was given: flag values (from the command line, else the environment,
// else the default) and positional arguments.
class Invocation {
 public:
  Invocation(const Command& command, std::map<std::string, std::string> given, std::vector<std::string> args,
             EnvLookup env);

  // The flag's value; empty when it has none. Names must be flags of the command.
  [[nodiscard]] std::string Get(const std::string& name) const;
  // True when a switch flag was given.
  [[nodiscard]] bool Has(const std::string& name) const;
  [[nodiscard]] const std::vector<std::string>& Args() const { return args_; }
  [[nodiscard]] std::string Name() const;

 private:
  const Command& command_;
  std::map<std::string, std::string> given_;
  std::vector<std::string> args_;
  EnvLookup env_;
};

// Parses argv, prints help where asked, and runs the matching command. Returns the
// process exit status.
[[nodiscard]] int RunCommandLine(const std::vector<Command>& commands, const std::vector<std::string>& argv,
                                 const EnvLookup& env);

}  // namespace vantrel::cli
