#pragma once

#include "core/scratch_dir.hpp"

namespace shelltest {

// A fresh folder removed with everything in it at the end of the test.
using TempDir = ::ScratchDir;

}  // namespace shelltest
