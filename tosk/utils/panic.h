// The panic guard: runs a piece of work and catches whatever escapes it.
//
// An exception that escapes a route, a task run, an event processor or the
// transport's dispatch is an unexpected failure (a "panic"): it is caught
// where it happens, reported with a description and the stack trace of the
// current thread, and the thread goes on.
//
//   bool ok = tosk::RunGuarded(
//       [&] { handler(); },
//       [&](const std::string& what, const std::string& stack) {
//         tosk::log::Error(fmt::format("...: {}", what), {tosk::log::F("stack", stack)});
//       });
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cxxabi.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace tosk {

// Bounds of the stack trace text.
inline constexpr int kMaxStackFrames = 48;
inline constexpr std::size_t kMaxStackLine = 320;

// The current thread's stack trace as text, one frame a line, innermost first:
//   "#0 ns::Fn(int)+0x1c in /path/to/module [0x55d0c0ffee00]"
// Symbol names are demangled where possible. `skip` innermost frames are left
// out (this function's own frame is never shown). At most kMaxStackFrames
// frames are shown, each line at most kMaxStackLine bytes; a cut line ends in
// "...", and a cut trace ends with a line "... (more frames)". Never throws:
// when no trace can be taken the text says so.
std::string StackTrace(int skip = 0) noexcept;

// Describes the exception currently being handled; call it only inside a
// catch block. The text is the panic value with its details:
//   - std::exception: its what(), followed by ": " and the what() of each
//     exception nested in it (std::nested_exception), outermost first;
//   - a thrown text (std::string, const char*): the text;
//   - anything else: "unknown exception of type T" (T demangled), or
//     "unknown exception" when the type is not known.
// Never throws.
std::string DescribeCurrentException() noexcept;

// Runs `fn()`. When it returns normally, returns true. When an exception
// escapes it, calls `on_panic(what, stack)` with the DescribeCurrentException()
// text and the StackTrace() of the current thread, taken where the exception
// was caught (the frames of RunGuarded's caller and above), and returns
// false. The exception is consumed.
//
// The forced unwinding of a cancelled thread is never consumed: it passes
// through. An exception escaping `on_panic` itself propagates to the caller.
template <typename Fn, typename OnPanic>
bool RunGuarded(Fn&& fn, OnPanic&& on_panic) {
  try {
    std::invoke(std::forward<Fn>(fn));
    return true;
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    std::string what = DescribeCurrentException();
    std::string stack = StackTrace();
    std::invoke(std::forward<OnPanic>(on_panic), std::move(what), std::move(stack));
    return false;
  }
}

}  // namespace tosk
