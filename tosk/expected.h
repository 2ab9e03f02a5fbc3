// tosk::expected / tosk::unexpected: the standard library's std::expected.
// Clang before 19 reaches it in libstdc++ 12 only through the feature macro
// that CMakeLists.txt sets for it (__cpp_concepts).
#pragma once

#include <version>

#if !defined(__cpp_lib_expected)
#error "std::expected is needed: g++ 12 or later, or clang 16 or later with __cpp_concepts=202002L"
#endif
#include <expected>

namespace tosk {
using std::expected;
using std::unexpected;
}  // namespace tosk
