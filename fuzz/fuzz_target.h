// SPDX-License-Identifier: MIT
// The entry point every fuzz target defines.  The ordinary test suite
// compiles the same sources under other names (tests/fuzz_regression_test.cc
// renames the entry point with a macro) to replay kept inputs.
#ifndef QUILEX_FUZZ_TARGET_H
#define QUILEX_FUZZ_TARGET_H

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

#endif  // QUILEX_FUZZ_TARGET_H
