/*
 * Takes a command line from raw words to the exit status of the command it names. Flags written
 * ahead of the command are first moved behind it, then the longest matching command is chosen, and
 * one loop splits the remainder into flag values and positional arguments. The command's function
 * receives these in an Invocation, which looks up environment variables and defaults only when a
 * value is asked for. Help goes to standard output and usage errors to standard error. The command
 * table must outlive the run, since matches and the Invocation refer into it.
 */
#include "cmd/vantrel-cli/command.hpp"

#include <algorithm>
#include <iostream>
#include <iterator>
#include <optional>
#include <stdexcept>

namespace vantrel::cli {

namespace {

constexpr const char* kProgram = "vantrel-cli";

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

// The pointer leads into the command's own flag list, so it lasts only as long as that command.
// Null means the command does not declare the flag.
const Flag* findFlag(const Command& command, const std::string& name) {
  for (const auto& f : command.Flags) {
    if (f.Name == name) return &f;
  }
  return nullptr;
}

// The bare word "help" counts only where a command word is expected; after a complete command it
// is an ordinary argument, because the parsing loop tests just --help and -h.
bool isHelp(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; }

void printCommandHelp(const Command& c) {
  std::cout << "usage: " << kProgram << " " << joined(c.Words);
  if (!c.Flags.empty()) std::cout << " [flags]";
  if (!c.ArgsUsage.empty()) std::cout << " " << c.ArgsUsage;
  std::cout << "\n\n" << c.Summary << "\n";
  if (!c.Details.empty()) std::cout << "\n" << c.Details << "\n";
  if (c.Flags.empty()) return;
  std::cout << "\nflags:\n";
  for (const auto& f : c.Flags) {
    std::string head = "  --" + f.Name + (f.ValueName.empty() ? "" : " " + f.ValueName);
    std::cout << head << "\n      " << f.Help;
    if (!f.Env.empty()) std::cout << " (environment: " << f.Env << ")";
    if (!f.Default.empty()) std::cout << " (default: " << f.Default << ")";
    std::cout << "\n";
  }
}

void printOverview(const std::vector<Command>& commands) {
  std::cout << "usage: " << kProgram << " [flags] COMMAND [flags] [arguments]\n\n"
            << "A client for a vantrel node: signs API requests, provisions chains and keys,\n"
            << "and verifies a chain's stored blocks.\n\ncommands:\n";
  // The longest name sets the column. Since width is the maximum, width + 2 - name.size() cannot
  // wrap below zero; the longest name still gets two spaces.
  size_t width = 0;
  for (const auto& c : commands) width = std::max(width, joined(c.Words).size());
  for (const auto& c : commands) {
    std::string name = joined(c.Words);
    std::cout << "  " << name << std::string(width + 2 - name.size(), ' ') << c.Summary << "\n";
  }
  std::cout << "\nRun \"" << kProgram << " COMMAND --help\" for the flags of a command; flags may come\n"
            << "before or after the command. \"" << kProgram << " --version\" prints the version.\n";
}

// Returns the exit status so that a caller can print and leave in one statement. An empty command
// name points the user to the general help.
int usageError(const std::string& message, const std::string& commandName) {
  std::cerr << kProgram << ": " << message << "; see \"" << kProgram << (commandName.empty() ? "" : " " + commandName)
            << " --help\"\n";
  return kExitUsage;
}

// The command whose words begin argv (after the program name), the longest match first.
const Command* matchCommand(const std::vector<Command>& commands, const std::vector<std::string>& argv,
                            size_t& consumed) {
  const Command* best = nullptr;
  for (const auto& c : commands) {
    // The extra one is the program name. This test must come before std::equal, which reads as
    // many words from argv as the command has.
    if (c.Words.size() + 1 > argv.size()) continue;
    if (!std::equal(c.Words.begin(), c.Words.end(), argv.begin() + 1)) continue;
    // With commands "type" and "type register", the input "type register X" picks the second.
    // Between equal lengths the earlier entry stays.
    if (best == nullptr || c.Words.size() > best->Words.size()) best = &c;
  }
  // Index of the first word after the command, or 0 when nothing matched.
  consumed = best ? best->Words.size() + 1 : 0;
  return best;
}

// Whether some command's flag of this name takes a value, so that before the command is
// known "--chain X" can still be told from a switch followed by a word.
bool takesValueInSomeCommand(const std::vector<Command>& commands, const std::string& name) {
  return std::any_of(commands.begin(), commands.end(), [&](const Command& c) {
    const Flag* flag = findFlag(c, name);
    return flag != nullptr && !flag->ValueName.empty();
  });
}

// Moves flags written before the command ("vantrel-cli --chain X status") to just after
// its words, where the command's own parsing reads them. Without a command after them,
// only a --help or --version among them is kept; before a word that names no command
// they are dropped, so that the error names that word.
std::vector<std::string> commandFirst(const std::vector<Command>& commands, const std::vector<std::string>& argv) {
  size_t at = 1;
  while (at < argv.size() && argv[at].starts_with("-") && argv[at] != "--") {
    // Drops one or two dashes, so that the rest can be looked up by name.
    const std::string name = argv[at].substr(argv[at].starts_with("--") ? 2 : 1);
    // "--chain=X" carries its value in the same word, so the word after it is not skipped.
    const bool valueFollows = name.find('=') == std::string::npos && takesValueInSomeCommand(commands, name);
    at += valueFollows && at + 1 < argv.size() ? 2 : 1;
  }
  // No leading flags, so the words are already in order.
  if (at == 1) return argv;
  std::vector<std::string> rest{argv[0]};
  rest.insert(rest.end(), argv.begin() + static_cast<std::ptrdiff_t>(at), argv.end());
  // Nothing but flags was given. At most one help or version word is kept; otherwise the program
  // name alone is returned, which the caller answers with the overview and the usage status.
  if (rest.size() == 1) {
    for (size_t i = 1; i < at; ++i) {
      if (isHelp(argv[i]) || argv[i] == "--version") rest.push_back(argv[i]);
    }
    if (rest.size() > 2) rest.resize(2);
    return rest;
  }
  size_t words = 0;
  if (matchCommand(commands, rest, words) == nullptr) return rest;
  // For "vantrel-cli --chain X status", at is 3, rest is {vantrel-cli, status} and words is 2, so
  // the result is {vantrel-cli, status, --chain, X}.
  std::vector<std::string> out(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(words));
  // The moved flags go ahead of those written after the command. As the last value wins in
  // parsing, "--chain A status --chain B" uses B.
  out.insert(out.end(), argv.begin() + 1, argv.begin() + static_cast<std::ptrdiff_t>(at));
  out.insert(out.end(), rest.begin() + static_cast<std::ptrdiff_t>(words), rest.end());
  return out;
}

}  // namespace

// The command is held by reference and must outlive this object; the other parts are owned.
Invocation::Invocation(const Command& command, std::map<std::string, std::string> given, std::vector<std::string> args,
                       EnvLookup env)
    : command_(command), given_(std::move(given)), args_(std::move(args)), env_(std::move(env)) {}

std::string Invocation::Get(const std::string& name) const {
  const Flag* flag = findFlag(command_, name);
  // Asking for an undeclared flag is a mistake in the command's code, not in the user's input,
  // hence an exception instead of a usage error.
  if (flag == nullptr) throw std::logic_error("command \"" + Name() + "\" has no flag --" + name);
  // A value given on the command line wins even when it is empty, as in "--name=".
  if (auto it = given_.find(name); it != given_.end()) return it->second;
  if (!flag->Env.empty()) {
    const char* value = env_(flag->Env.c_str());
    // A variable that is set but empty counts as not set and falls through to the default.
    if (value != nullptr && value[0] != '\0') return value;
  }
  return flag->Default;
}

// Looks only at the command line; an environment variable or a default does not count.
bool Invocation::Has(const std::string& name) const { return given_.count(name) > 0; }

std::string Invocation::Name() const { return joined(command_.Words); }

int RunCommandLine(const std::vector<Command>& commands, const std::vector<std::string>& givenArgv,
                   const EnvLookup& env) {
  const std::vector<std::string> argv = commandFirst(commands, givenArgv);
  // Recognised only as the sole word, after leading flags have been sorted out.
  if (argv.size() == 2 && argv[1] == "--version") {
    std::cout << kProgram << " " << VANTREL_VERSION << "\n";
    return kExitOk;
  }
  if (argv.size() < 2 || isHelp(argv[1])) {
    printOverview(commands);
    // The same text serves both cases, but only a request for help counts as success.
    return argv.size() < 2 ? kExitUsage : kExitOk;
  }
  size_t at = 0;
  const Command* command = matchCommand(commands, argv, at);
  if (command == nullptr) {
    // A group word alone ("type") shows the commands of that group.
    bool group = std::any_of(commands.begin(), commands.end(), [&](const Command& c) { return c.Words[0] == argv[1]; });
    // "type" alone exits with the usage status, while "type --help" exits with 0; both list only
    // the commands that begin with "type".
    if (group && (argv.size() == 2 || isHelp(argv[2]))) {
      std::vector<Command> members;
      std::copy_if(commands.begin(), commands.end(), std::back_inserter(members),
                   [&](const Command& c) { return c.Words[0] == argv[1]; });
      printOverview(members);
      return argv.size() == 2 ? kExitUsage : kExitOk;
    }
    // For a known group the message names two words, such as "type foo", since the first one by
    // itself was right.
    return usageError("unknown command \"" + (group && argv.size() > 2 ? argv[1] + " " + argv[2] : argv[1]) + "\"", "");
  }
  const std::string name = joined(command->Words);
  std::map<std::string, std::string> given;
  std::vector<std::string> args;
  bool flagsDone = false;
  // Starts just after the command's words, at the index matchCommand reported.
  for (; at < argv.size(); ++at) {
    const std::string& arg = argv[at];
    // Help is answered before the argument count is checked, so it works without the required
    // arguments; a bad flag earlier on the line is still reported first.
    if (!flagsDone && (arg == "--help" || arg == "-h")) {
      printCommandHelp(*command);
      return kExitOk;
    }
    if (!flagsDone && arg == "--") {
      // Everything after "--" is positional, even words that start with dashes.
      flagsDone = true;
      continue;
    }
    // A word with a single dash is also taken as positional.
    if (flagsDone || !arg.starts_with("--")) {
      args.push_back(arg);
      continue;
    }
    std::string flagName = arg.substr(2);
    std::optional<std::string> value;
    // Splits at the first "=", so "--a=b=c" gives flag a the value "b=c". "--a=" gives an empty
    // value, which is different from none.
    if (size_t eq = flagName.find('='); eq != std::string::npos) {
      value = flagName.substr(eq + 1);
      flagName.resize(eq);
    }
    const Flag* flag = findFlag(*command, flagName);
    if (flag == nullptr) return usageError("unknown flag --" + flagName + " for \"" + name + "\"", name);
    if (flag->ValueName.empty()) {
      if (value) return usageError("--" + flagName + " takes no value", name);
      given[flagName] = "true";
      continue;
    }
    if (!value) {
      if (at + 1 >= argv.size()) return usageError("--" + flagName + " needs a value (" + flag->ValueName + ")", name);
      // The next word is taken as the value whatever it looks like, even if it starts with "--";
      // advancing the index keeps the loop from reading it again.
      value = argv[++at];
    }
    // A repeated flag replaces the earlier value.
    given[flagName] = *value;
  }
  if (args.size() < command->MinArgs || args.size() > command->MaxArgs) {
    std::string expected = command->ArgsUsage.empty() ? "no arguments" : command->ArgsUsage;
    return usageError("\"" + name + "\" takes " + expected + ", got " + std::to_string(args.size()) + " argument(s)",
                      name);
  }
  return command->Run(Invocation(*command, std::move(given), std::move(args), env));
}

}  // namespace vantrel::cli
