// SPDX-License-Identifier: MIT
/* quilex version: the single source of the library's version numbers.
 * CMake reads the three numbers below to set the shared library's VERSION and
 * SOVERSION (the major number). */
#ifndef QUILEX_VERSION_H
#define QUILEX_VERSION_H

#define QUILEX_VERSION_MAJOR 0
#define QUILEX_VERSION_MINOR 1
#define QUILEX_VERSION_PATCH 0
#define QUILEX_VERSION "0.1.0"

#endif /* QUILEX_VERSION_H */
