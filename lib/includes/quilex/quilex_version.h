// SPDX-License-Identifier: MIT
/**
 * @file quilex_version.h
 * @brief The library's version numbers, known at compile time.
 *
 * The single source of the version: CMake reads the three numbers below to
 * set the shared library's VERSION and SOVERSION (the major number).
 * quilex_version() gives the version of the library actually loaded.
 */
#ifndef QUILEX_VERSION_H
#define QUILEX_VERSION_H

/** Major version: changes break the ABI (it is the SOVERSION). */
#define QUILEX_VERSION_MAJOR 0
/** Minor version: additions. */
#define QUILEX_VERSION_MINOR 1
/** Patch version: fixes. */
#define QUILEX_VERSION_PATCH 0
/** The version compiled against, "MAJOR.MINOR.PATCH". */
#define QUILEX_VERSION "0.1.0"

#endif /* QUILEX_VERSION_H */
