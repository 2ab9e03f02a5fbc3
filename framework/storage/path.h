// Lexical path handling for the storage files (slash-separated paths).
//
// Thread safety: pure functions.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace framework::storage {

// The shortest path equal to `path` by purely lexical rules: repeated
// slashes become one, "." elements are dropped, "name/.." pairs are
// removed, ".." at the start of a rooted path is dropped, and a trailing
// slash is removed. The empty path is ".".
// CleanPath("./config.json") == "config.json", CleanPath("a//b/../c/") == "a/c".
std::string CleanPath(std::string_view path);

// The non-empty elements joined with "/" and cleaned; "" when every element
// is empty. JoinPath({"./", "config.json"}) == "config.json".
std::string JoinPath(std::initializer_list<std::string_view> elements);

// All but the last element of `path`, cleaned: DirPath("a/b/c.json") == "a/b",
// DirPath("c.json") == ".", DirPath("/c.json") == "/".
std::string DirPath(std::string_view path);

}  // namespace framework::storage
