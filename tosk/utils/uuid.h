// Random identifiers.
//
// Thread safety: safe to call from any thread.
#pragma once

#include <string>

namespace tosk {

// A new random (version 4) UUID in its 36-character lower-case text form
// with hyphens, such as "0b1d7c7e-4d33-4a7b-9f3e-5b8f2f0c1a2d".
std::string NewUUID();

}  // namespace tosk
