// SPDX-License-Identifier: MIT
// Runs the transfers the command line asks for; returns the exit status.
#ifndef QUILEX_GET_OPERATE_H
#define QUILEX_GET_OPERATE_H

#include "get_options.h"

namespace get {

int operate(Options o);

}  // namespace get

#endif  // QUILEX_GET_OPERATE_H
