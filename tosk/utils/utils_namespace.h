// The former namespace of the tosk/utils headers, tosk::utils, as another
// name of namespace tosk: code written against the old names (tosk::utils::X,
// or utils::X inside tosk) keeps compiling while it is merged. New code names
// tosk::X; once no code uses the old names, this header goes.
#pragma once

namespace tosk {
namespace utils = ::tosk;
}  // namespace tosk
