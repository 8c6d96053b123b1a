// SPDX-License-Identifier: MIT
#include "progs_cli.h"

#include <quilex/quilex.h>

#include <event2/event.h>
#include <openssl/crypto.h>
#include <zlib.h>

#include <getopt.h>

#include <cinttypes>
#include <cstdarg>
#include <cstring>
#include <string>

namespace progs {

// Turns command-line mistakes into one-line messages of a common form. bad_option and
// number_option both report through usage_error; the first passes its exit status on, the second
// returns false and leaves the status to the caller. None of these functions ends the program.
// parse_number does the checking and prints nothing itself.
int usage_error(const char *program, const char *fmt, ...) {
  char msg[512];
  va_list ap;
  va_start(ap, fmt);
  // Cuts a longer message to 511 characters, still null-terminated.
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s: %s (try '%s --help')\n", program, msg, program);
  return kUsageError;
}

int bad_option(const char *program, char **argv, int ch) {
  // With opterr off and a leading ':' in the option string, getopt_long
  // returns ':' for a missing value and '?' for an unknown option; the word
  // it refused is just before optind, a short option is named by optopt.
  const char *word = optind > 0 ? argv[optind - 1] : "";
  if (ch == ':') {
    if (word != nullptr && strncmp(word, "--", 2) == 0) {
      return usage_error(program, "option %s needs a value", word);
    }
    return usage_error(program, "option -%c needs a value", optopt);
  }
  if (optopt > 0 && optopt < 256) {
    return usage_error(program, "unknown option -%c", optopt);
  }
  std::string name(word != nullptr ? word : "");
  // Drops a value attached to the option, so --color=red is reported as --color.
  name = name.substr(0, name.find('='));
  return usage_error(program, "unknown option %s", name.c_str());
}

std::optional<int64_t> parse_number(std::string_view text, int64_t min,
                                    int64_t max, Suffixes suffixes) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    // The ceiling is 2^62. A v that passes is at most 461168601842738790, so v * 10 + 9 exceeds
    // 2^62 by no more than 5 and cannot wrap; the check after the suffix catches that excess.
    if (v > (UINT64_C(1) << 62) / 10) return std::nullopt;  // far too large
    v = v * 10 + d;
  }
  if (i < text.size() && suffixes == Suffixes::kBytes) {
    int shift = 0;
    switch (text[i]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return std::nullopt;
    }
    ++i;
    // Checked before the shift so that no bits are lost: with K the limit is 2^52. 4K becomes 4 <<
    // 10 = 4096.
    if (v > (UINT64_C(1) << 62) >> shift) return std::nullopt;
    v <<= shift;
  }
  // Refuses leftovers such as the B in 1KB. The 2^62 cap applies even when max is larger, and it
  // keeps the cast and the negation below within int64_t.
  if (i != text.size() || v > (UINT64_C(1) << 62)) return std::nullopt;
  int64_t s = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  if (s < min || s > max) return std::nullopt;
  return s;
}

// *out is written only on success, so a default stored there survives a bad value.
bool number_option(const char *program, const char *option, const char *text,
                   int64_t min, int64_t max, int64_t *out, Suffixes suffixes) {
  std::optional<int64_t> v = parse_number(text, min, max, suffixes);
  if (!v) {
    usage_error(program, "%s wants a whole number from %" PRId64 " to %" PRId64
                         "%s, not '%s'",
                option, min, max,
                suffixes == Suffixes::kBytes ? " (suffix K, M or G allowed)" : "",
                text);
    return false;
  }
  *out = *v;
  return true;
}

void print_version(FILE *out, const char *program) {
  fprintf(out,
          "%s %s\n"
          "libquilex %s\n"
          "zlib %s, %s, libevent %s\n",
          program, QUILEX_VERSION, quilex_version(), zlibVersion(),
          OpenSSL_version(OPENSSL_VERSION), event_get_version());
}

}  // namespace progs
