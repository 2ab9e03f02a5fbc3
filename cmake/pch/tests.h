// The precompiled header of the test programs (CMakeLists.txt, VARDEL_PCH):
// the libraries' one and the test framework.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "cmake/pch/library.h"
