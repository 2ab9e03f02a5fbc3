// The service's command line.
//
// One option only, `c`: the configuration directory, which holds the factory
// defaults of the configuration. It is written -c DIR, -c=DIR, --c DIR or
// --c=DIR; when it is given several times the last one counts. When it is
// absent or empty the configuration directory is "./".
//
// -h, -help and --help (with one or two dashes) ask for the usage text. Any
// other option, or -c without a value, is a malformed command line. The
// options end at "--" or at the first argument that is not an option ("-"
// included); the arguments after them are not read (a service manager may
// pass some) and are kept in CommandLine::arguments.
//
// The entry point parses the process arguments once (ParseArgv) and hands the
// value on; ExitStatus is the one mapping of an outcome to the status that
// ends the process, and PrintOutcome prints what the outcome asks for: help
// prints the usage on standard output, a malformed command line what was
// wrong and the usage on standard error. Neither ends the process.
//
// Thread safety: pure functions, except that PrintOutcome writes to the
// standard streams.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace framework::bootstrap {

// The usage text: "Usage of vardel:\n  -c string\n    \tConfiguration directory.\n".
std::string_view Usage();

// Exit statuses of a command line that ends the process.
inline constexpr int kExitHelp = 0;
inline constexpr int kExitUsage = 2;

struct CommandLine {
  enum class Kind {
    kRun,         // go on with `configuration_directory`
    kHelp,        // print the usage on standard output, end with kExitHelp
    kUsageError,  // print `error` and the usage on standard error, end with kExitUsage
  };
  Kind kind = Kind::kRun;
  // kRun: the value of `c`, or "./" when it is absent or empty.
  std::string configuration_directory = "./";
  // kUsageError: what is wrong, e.g. "flag provided but not defined: -x".
  std::string error;
  // kRun: the arguments after the options, which the service ignores.
  std::vector<std::string> arguments;
};

// Parses `args`, the process arguments after the program name. Pure: no
// output, no exit.
CommandLine ParseCommandLine(std::span<const std::string> args);

// Parses the process arguments `argv[1..argc)`; argv[0], the program name,
// is skipped and a null argument reads as "". Pure, as ParseCommandLine.
CommandLine ParseArgv(int argc, const char* const* argv);

// The status the command line ends the process with: kExitHelp for kHelp,
// kExitUsage for kUsageError, none for kRun (start-up goes on).
std::optional<int> ExitStatus(const CommandLine& command_line);

// Prints what the outcome asks for: kHelp the usage on standard output,
// kUsageError "<error>\n" and the usage on standard error, kRun nothing.
void PrintOutcome(const CommandLine& command_line);

}  // namespace framework::bootstrap
