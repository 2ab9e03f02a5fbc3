#include "tosk/utils/panic.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <typeinfo>

#include "tosk/error.h"

namespace tosk {
namespace {

// The demangled form of a mangled name, or the name itself when it is not a
// mangled C++ name.
std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> out(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  if (status == 0 && out != nullptr) return out.get();
  return mangled;
}

// Rewrites one backtrace_symbols() entry, "module(symbol+0xoff) [0xaddr]",
// as "symbol+0xoff in module [0xaddr]" with the symbol demangled. Entries of
// another shape are kept as they are.
std::string FormatFrame(std::string_view entry) {
  std::size_t open = entry.find('(');
  std::size_t close = entry.find(')', open == std::string_view::npos ? 0 : open);
  if (open == std::string_view::npos || close == std::string_view::npos) {
    return std::string(entry);
  }
  std::string_view module = entry.substr(0, open);
  std::string_view inside = entry.substr(open + 1, close - open - 1);
  std::string_view address = entry.substr(close + 1);
  while (!address.empty() && address.front() == ' ') address.remove_prefix(1);

  std::size_t plus = inside.rfind('+');
  std::string_view symbol = inside.substr(0, plus);
  std::string_view offset = plus == std::string_view::npos ? "" : inside.substr(plus);

  std::string line = symbol.empty() ? std::string("??") : Demangle(std::string(symbol).c_str());
  line.append(offset);
  line.append(" in ");
  line.append(module);
  if (!address.empty()) {
    line.push_back(' ');
    line.append(address);
  }
  return line;
}

void AppendBounded(std::string& out, std::string_view line) {
  if (line.size() > kMaxStackLine) {
    out.append(line.substr(0, kMaxStackLine - 3));
    out.append("...");
  } else {
    out.append(line);
  }
  out.push_back('\n');
}

// The what() of `e` and of every exception nested in it, joined by ": ".
std::string DescribeChain(const std::exception& e) {
  std::string text = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += ": " + DescribeChain(inner);
  } catch (...) {
    text += ": " + DescribeCurrentException();
  }
  return text;
}

}  // namespace

[[gnu::noinline]] std::string StackTrace(int skip) noexcept {
  try {
    // Room for the frames above the caller (this function's, and those an
    // instrumented backtrace() may add), the skipped frames, the shown ones
    // and one more that tells whether the trace was cut.
    constexpr int kOwnFrames = 4;
    constexpr int kBuffer = kOwnFrames + 2 * kMaxStackFrames + 1;
    void* frames[kBuffer];
    int n = backtrace(frames, kBuffer);
    // The caller's frame is the one returning to it; when it cannot be
    // found, only this function's own frame is left out.
    void* caller = __builtin_extract_return_addr(__builtin_return_address(0));
    int own = 1;
    for (int i = 0; i < kOwnFrames + 1 && i < n; ++i) {
      if (frames[i] == caller) {
        own = i;
        break;
      }
    }
    int first = own + (skip < 0 ? 0 : (skip > kMaxStackFrames ? kMaxStackFrames : skip));
    if (n <= first) return "(no stack trace available)\n";
    n = n < first + kMaxStackFrames + 1 ? n : first + kMaxStackFrames + 1;
    bool cut = n - first > kMaxStackFrames;
    int last = cut ? first + kMaxStackFrames : n;
    std::unique_ptr<char*, decltype(&std::free)> symbols(backtrace_symbols(frames, n), &std::free);
    std::string out;
    for (int i = first; i < last; ++i) {
      std::string line = fmt::format("#{} ", i - first);
      if (symbols != nullptr) {
        line += FormatFrame(symbols.get()[i]);
      } else {
        line += fmt::format("{}", frames[i]);
      }
      AppendBounded(out, line);
    }
    if (cut) out.append("... (more frames)\n");
    return out;
  } catch (...) {
    return "(no stack trace available)\n";
  }
}

std::string DescribeCurrentException() noexcept {
  try {
    std::exception_ptr current = std::current_exception();
    if (current == nullptr) return "unknown exception";
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      return DescribeChain(e);
    } catch (const ::tosk::Error& e) {
      return e.What();
    } catch (const std::string& s) {
      return s;
    } catch (const std::string_view& s) {
      return std::string(s);
    } catch (const char* s) {
      return s != nullptr ? s : "unknown exception of type const char*";
    } catch (...) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      if (type == nullptr) return "unknown exception";
      return "unknown exception of type " + Demangle(type->name());
    }
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace tosk
