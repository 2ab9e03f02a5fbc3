#include "framework/bootstrap/command_line.h"

#include <cstdio>
#include <vector>

#include "tosk/utils/mutex.h"
#include "tosk/utils/thread_annotations.h"

namespace framework::bootstrap {
namespace {

constexpr std::string_view kUsage =
    "Usage of vardel:\n  -c string\n    \tConfiguration directory.\n";

CommandLine UsageError(std::string error) {
  CommandLine out;
  out.kind = CommandLine::Kind::kUsageError;
  out.error = std::move(error);
  return out;
}

struct ProcessArgs {
  tosk::Mutex mu;
  std::vector<std::string> args VARDEL_GUARDED_BY(mu);
  std::optional<CommandLine> parsed VARDEL_GUARDED_BY(mu);
};

ProcessArgs& Process() {
  static ProcessArgs* p = new ProcessArgs();  // never destroyed: read until exit
  return *p;
}

// Parses the recorded arguments once and prints what the outcome asks for.
const CommandLine& ParsedLocked(ProcessArgs& p) VARDEL_REQUIRES(p.mu) {
  if (p.parsed) return *p.parsed;
  p.parsed = ParseCommandLine(p.args);
  switch (p.parsed->kind) {
    case CommandLine::Kind::kRun:
      break;
    case CommandLine::Kind::kHelp:
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      std::fflush(stdout);
      break;
    case CommandLine::Kind::kUsageError: {
      std::string text = p.parsed->error + "\n" + std::string(kUsage);
      std::fwrite(text.data(), 1, text.size(), stderr);
      break;
    }
  }
  return *p.parsed;
}

std::optional<int> ExitStatus(const CommandLine& cl) {
  switch (cl.kind) {
    case CommandLine::Kind::kHelp:
      return kExitHelp;
    case CommandLine::Kind::kUsageError:
      return kExitUsage;
    case CommandLine::Kind::kRun:
      break;
  }
  return std::nullopt;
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
    if (arg.size() < 2 || arg[0] != '-') {
      out.arguments.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    std::string_view name(arg);
    name.remove_prefix(name.starts_with("--") ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return UsageError("bad flag syntax: " + arg);
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.kind = CommandLine::Kind::kHelp;
      return out;
    }
    if (name != "c") return UsageError("flag provided but not defined: -" + std::string(name));
    if (!value) {
      if (i + 1 >= args.size()) return UsageError("flag needs an argument: -c");
      value = args[++i];
    }
    dir = std::string(*value);
  }
  out.configuration_directory = dir.empty() ? "./" : dir;
  return out;
}

void SetArgs(int argc, const char* const* argv) {
  ProcessArgs& p = Process();
  tosk::MutexLock lk(p.mu);
  if (p.parsed) return;
  p.args.clear();
  for (int i = 1; i < argc; ++i) p.args.emplace_back(argv[i] != nullptr ? argv[i] : "");
}

std::optional<int> ParseArgs() {
  ProcessArgs& p = Process();
  tosk::MutexLock lk(p.mu);
  return ExitStatus(ParsedLocked(p));
}

tosk::Result<std::string> GetConfigurationDirectory() {
  ProcessArgs& p = Process();
  tosk::MutexLock lk(p.mu);
  const CommandLine& cl = ParsedLocked(p);
  switch (cl.kind) {
    case CommandLine::Kind::kHelp:
      return tosk::Fail(kErrHelpRequested);
    case CommandLine::Kind::kUsageError:
      return tosk::Fail(tosk::Error(kErrMalformedCommandLine, cl.error));
    case CommandLine::Kind::kRun:
      break;
  }
  return cl.configuration_directory;
}

std::vector<std::string> GetIgnoredArguments() {
  ProcessArgs& p = Process();
  tosk::MutexLock lk(p.mu);
  const CommandLine& cl = ParsedLocked(p);
  if (cl.kind != CommandLine::Kind::kRun) return {};
  return cl.arguments;
}

}  // namespace framework::bootstrap
