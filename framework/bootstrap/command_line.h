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
// The process-wide part works in two steps: main records the arguments with
// SetArgs, then the first of ParseArgs or GetConfigurationDirectory parses
// them, once. Help prints the usage on standard output; a malformed command
// line prints what was wrong and the usage on standard error. Neither ends
// the process: the entry point does, with status 0 or 2.
//
// Thread safety: every function may be called from any thread; the process
// parses its arguments at most once.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tosk/error.h"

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

// Records the process arguments; argv[0], the program name, is skipped.
// Arguments recorded after the command line has been parsed are ignored.
// Without a call the process has no arguments.
void SetArgs(int argc, const char* const* argv);

// Parses the recorded arguments on the first call. Help: prints the usage on
// standard output and returns kExitHelp. Malformed: prints the reason and the
// usage on standard error and returns kExitUsage. Otherwise returns nothing
// and start-up goes on. Later calls return the same answer and print nothing.
std::optional<int> ParseArgs();

// Kinds of GetConfigurationDirectory's errors: the command line asked for
// help (status kExitHelp), or was malformed (status kExitUsage; the error's
// text is what was wrong, e.g. "flag needs an argument: -c").
inline constexpr tosk::ErrorKind kErrHelpRequested{"help requested"};
inline constexpr tosk::ErrorKind kErrMalformedCommandLine{"malformed command line"};

// The configuration directory. The first call parses the recorded arguments
// (ParseArgs, printing what the outcome asks for); later calls only read the
// parsed value. Errors: kErrHelpRequested, kErrMalformedCommandLine.
tosk::Result<std::string> GetConfigurationDirectory();

// The arguments after the options, which the service ignores (parsing first,
// as GetConfigurationDirectory does); none when the command line asked for
// help or was malformed.
std::vector<std::string> GetIgnoredArguments();

}  // namespace framework::bootstrap
