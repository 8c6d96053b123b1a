// SPDX-License-Identifier: MIT
// Command-line conventions shared by the programs: one-line usage errors,
// numeric option values checked one way, and the --version text.
#ifndef QUILEX_PROGS_CLI_H
#define QUILEX_PROGS_CLI_H

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>

namespace progs {

// The exit status of a usage error.
constexpr int kUsageError = 2;

// Prints "PROGRAM: MESSAGE (try 'PROGRAM --help')" on one line of stderr and
// returns kUsageError.
int usage_error(const char *program, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));

// The usage error for the option getopt_long just refused: ch is its result,
// ':' (a value is missing; the option string must start with ':') or '?'
// (unknown option).  Set opterr = 0 so that getopt prints nothing itself.
int bad_option(const char *program, char **argv, int ch);

// How a numeric option value may be written.
enum class Suffixes {
  kNone,   // digits only
  kBytes,  // K, M, G multiply by 1024, 1024^2, 1024^3 (case-insensitive)
};

// A whole number within [min, max] written in decimal (after the suffix is
// applied); nullopt for anything else: empty text, a sign where min >= 0,
// trailing characters, overflow.
std::optional<int64_t> parse_number(std::string_view text, int64_t min,
                                    int64_t max,
                                    Suffixes suffixes = Suffixes::kNone);

// parse_number for an option: on failure prints the usage error naming the
// option and the accepted range and returns false.
bool number_option(const char *program, const char *option, const char *text,
                   int64_t min, int64_t max, int64_t *out,
                   Suffixes suffixes = Suffixes::kNone);

// The --version text: the program and the library, and the versions of the
// libraries it runs with (zlib, OpenSSL, libevent), as loaded at run time.
void print_version(FILE *out, const char *program);

}  // namespace progs

#endif  // QUILEX_PROGS_CLI_H
