/*
 * Parses the service's arguments in one left-to-right pass. The pass stops at the first help
 * request or fault and otherwise keeps the last -c value. ParseArgv only copies argv into strings
 * before calling it. ExitStatus and PrintOutcome both switch on the resulting kind and share the
 * one usage text with Usage, so the status and the printed text come from the same CommandLine
 * value.
 */
#include "framework/bootstrap/command_line.h"

#include <cstdio>
#include <vector>

#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace framework::bootstrap {
namespace {

constexpr std::string_view kUsage =
    "Usage of vardel:\n  -c string\n    \tConfiguration directory.\n";

// The other fields keep their defaults, so an error result also carries configuration_directory
// "./" and no arguments.
CommandLine UsageError(std::string error) {
  CommandLine out;
  out.kind = CommandLine::Kind::kUsageError;
  out.error = std::move(error);
  return out;
}

}  // namespace

std::string_view Usage() { return kUsage; }

CommandLine ParseCommandLine(std::span<const std::string> args) {
  CommandLine out;
  std::string dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The options end at "--" or at the first argument that is not an
    // option ("-" included); what follows is left to the caller.
    if (arg == "--") {
      out.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // A lone "-" or anything not starting with '-' ends the options and is kept with everything
    // after it. For example, {"-c", "/x", "extra", "-y"} leaves "-y" unread.
    if (arg.size() < 2 || arg[0] != '-') {
      out.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view name(arg);
    // Removes one or two dashes; "---c=/x" leaves "-c=/x" and "-=x" leaves "=x", both rejected
    // just below.
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return UsageError("bad flag syntax: " + arg);
    }
    std::optional<std::string_view> value;
    // Splits at the first '=', so "-c=a=b" gives the name "c" and the value "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.kind = CommandLine::Kind::kHelp;
      return out;
    }
    // Only the exact name "c" is accepted: "-cfoo" is an undefined flag, not -c with the value
    // foo.
    if (name != "c") return UsageError("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= args.size()) return UsageError("flag needs an argument: -c");
      // The next argument becomes the value whatever it looks like, and the loop then skips past
      // it.
      value = args[++i];
    }
    // A later -c overwrites an earlier one; an empty value such as "-c=" is turned into "./" after
    // the loop.
    dir = std::string(*value);
  }
  out.configuration_directory = dir.empty() ? "./" : dir;
  return out;
}

CommandLine ParseArgv(int argc, const char* const* argv) {
  std::vector<std::string> args;
  // Starts at 1 to skip the program name, so argc of 0 or 1 parses an empty list.
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i] != nullptr ? argv[i] : "");
  return ParseCommandLine(args);
}

std::optional<int> ExitStatus(const CommandLine& command_line) {
  switch (command_line.kind) {
    case CommandLine::Kind::kHelp:
      return kExitHelp;
    case CommandLine::Kind::kUsageError:
      return kExitUsage;
    case CommandLine::Kind::kRun:
      break;
  }
  return std::nullopt;
}

void PrintOutcome(const CommandLine& command_line) {
  switch (command_line.kind) {
    case CommandLine::Kind::kRun:
      break;
    case CommandLine::Kind::kHelp:
      // Standard output is flushed here; standard error is unbuffered by default.
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::fflush(stdout);
      break;
    case CommandLine::Kind::kUsageError: {
      std::string text = command_line.error + "\n" + std::string(kUsage);
      std::fwrite(text.data(), 1, text.size(), stderr);
      break;
    }
  }
}

}  // namespace framework::bootstrap
