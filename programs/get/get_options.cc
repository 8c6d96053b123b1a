// SPDX-License-Identifier: MIT
#include "get_options.h"

#include "progs_cli.h"
#include "progs_util.h"

#include <getopt.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace get {
namespace {

// The name that goes with every usage error and with the version text.
constexpr const char *kProgram = "quilex-get";

// The whole text is fprintf's format string and no arguments follow it, so a percent sign added
// here has to be doubled.
void usage(FILE *out) {
  fprintf(out,
          "Usage: quilex-get [options] URL...\n"
          "Fetches the URLs over one SPDY connection, all at once (there is no\n"
          "need for curl's -Z: several URLs always share one connection, each\n"
          "request a stream of its own).  Every URL must name the same scheme,\n"
          "host and port (redirects with -L may lead elsewhere).\n"
          "\n"
          "  -o, --output FILE       write a body to FILE (\"-\": standard output);\n"
          "                          the n-th -o is for the n-th URL, so\n"
          "                          \"-o a URL1 -o b URL2\" pairs each -o with the\n"
          "                          URL it precedes; more -o than URLs is an error.\n"
          "                          A download goes to FILE.part until complete\n"
          "  -O, --remote-name       write each body to a file named like the URL's\n"
          "                          last path segment (not for error statuses)\n"
          "      --output-dir DIR    directory for -O files\n"
          "                          (bodies without a file go to standard output,\n"
          "                          in URL order)\n"
          "  -i, --include           write the response headers before the body\n"
          "  -D, --dump-header FILE  write the response headers to FILE (\"-\":\n"
          "                          standard output)\n"
          "  -I, --head              send HEAD requests and print the headers\n"
          "  -X, --request METHOD    method (default GET, or POST with --data)\n"
          "  -H, --header 'N: V'     add a header; replaces a default one of that\n"
          "                          name (\":path: /x\" too); 'N:' removes it;\n"
          "                          repeated names give several values\n"
          "  -d, --data DATA         send DATA as the request body (POST); @FILE\n"
          "                          sends a file, - or @- standard input; several\n"
          "                          -d are joined with '&' (also --data-binary)\n"
          "      --compressed        ask for gzip and decode it\n"
      "  -A, --user-agent NAME   send NAME as user-agent ('' sends none)\n"
      "  -e, --referer URL       send URL as referer\n"
      "  -u, --user USER:PASS    HTTP Basic authentication (not sent to another\n"
      "                          origin a redirect leads to)\n"
      "  -b, --cookie FILE|DATA  send cookies: from a cookie file (curl's Netscape\n"
      "                          format) or \"name=value; ...\" when it holds '='\n"
      "  -c, --cookie-jar FILE   write every cookie held at the end to FILE\n"
      "                          (Netscape format)\n"
      "  -L, --location          follow redirects (301, 302, 303, 307, 308; a POST\n"
      "                          becomes a GET after 301, 302 and 303)\n"
      "      --max-redirs N      at most N redirects per URL (default 50; -1: no\n"
      "                          limit)\n"
      "  -C, --continue-at OFF   resume at byte OFF (\"-\": after what FILE or\n"
      "                          FILE.part already holds), with a Range request\n"
      "  -f, --fail              an HTTP status of 400 or more fails (exit 22)\n"
      "                          and its body is not written\n"
      "      --fail-with-body    the same, but the body is written\n"
      "                          (without either, such a response succeeds and\n"
      "                          its body is written, as curl does)\n"
      "      --retry N           try a transient failure again, up to N times: a\n"
      "                          timeout, HTTP 408, 429, 500, 502, 503 or 504\n"
      "      --retry-delay SEC   wait SEC between tries (default 1 s, doubling)\n"
          "      --no-tls            plain TCP (also implied by http:// URLs)\n"
      "      --http1.1           speak HTTP/1.1 (one request at a time over a\n"
      "                          kept-alive connection), also over plain TCP; over\n"
      "                          TLS it is spoken anyway when ALPN or NPN chooses\n"
      "                          http/1.1 or the server offers no SPDY\n"
          "      --proto P           spdy/3.1, spdy/3 or spdy/2: without TLS, speak P\n"
          "                          (default spdy/3.1); with TLS, offer only P\n"
          "      --npn               negotiate through NPN only (TLS 1.2)\n"
          "      --alpn              negotiate through ALPN only\n"
          "  -k, --insecure          do not verify the server certificate\n"
          "      --cacert FILE       trust the certificates in FILE\n"
          "      --timeout SEC       give up after SEC seconds without traffic\n"
          "                          (default 60; 0: never)\n"
          "      --max-concurrent N  requests in flight at once (default 100; the\n"
          "                          server's own limit also applies)\n"
          "      --window BYTES      fixed receive window on SPDY/3 and 3.1 (default:\n"
          "                          1 MiB per stream and 4 MiB for the connection,\n"
          "                          grown while the window limits the transfer;\n"
          "                          SPDY/2 announces 2^31-1)\n"
          "      --limit-rate R      read at most R bytes per second (K, M and G\n"
          "                          suffixes allowed)\n"
          "      --report FILE       write one JSON line per request (status,\n"
          "                          bytes, sha256, headers, error) to FILE\n"
          "  -v, --verbose           trace every frame sent and received on stderr\n"
          "  -s, --silent            no status lines, summary or progress bar\n"
          "      --progress / --no-progress\n"
          "                          force the progress bar on or off (default: on\n"
          "                          when stderr is a terminal that bodies are\n"
          "                          not printed on)\n"
          "  -V, --version           versions of the program and its libraries\n"
          "  -h, --help              this text\n"
          "\n"
          "Exit status (curl's where curl has one; with several failed requests,\n"
          "that of the first in URL order):\n"
          "    0  every request got a complete response (with -f or --fail-with-body:\n"
          "       with a status below 400)\n"
          "    1  another failure (the reason is printed)\n"
          "    2  usage error\n"
          "    6  the host name could not be resolved\n"
          "    7  could not connect\n"
          "    8  the server broke HTTP (a content-length that is not a plain\n"
          "       non-negative decimal, an HTTP/1.1 answer that cannot be parsed)\n"
          "   18  the body ended before its content-length\n"
          "   22  HTTP status 400 or more, with -f or --fail-with-body\n"
          "   23  an output, header or report file could not be written\n"
          "   26  the request body could not be read\n"
          "   28  timed out (--timeout, --connect-timeout, -m)\n"

          "   33  -C: the server does not serve ranges\n"
          "   35  TLS handshake failed\n"
          "   47  more redirects than --max-redirs\n"

          "   56  receive failure (connection closed or reset, stream reset)\n"
          "   60  the server certificate could not be verified\n"
          "   61  bad content encoding: the compressed body is corrupt, ends\n"
          "       before its compressed stream does, or has bytes after it\n"
          "  130  interrupted (Ctrl-C)\n");
}

// Splits an -H argument at its first colon and appends the pair to o->headers. "Accept: a:b" gives
// "accept" and "a:b", since later colons belong to the value. On false nothing has been added.
bool parse_header(const char *arg, Options *o) {
  std::string hv = arg;
  // A leading ':' belongs to the name (":path: /x").
  size_t colon = hv.find(':', hv.empty() || hv[0] != ':' ? 0 : 1);
  // An argument whose only colon is the leading one (": x") ends here too, because the search then
  // began at 1 and found nothing.
  if (colon == std::string::npos || colon == 0) return false;
  std::string name = hv.substr(0, colon);
  std::string value = hv.substr(colon + 1);
  // Only blanks in front of the value go; those at its end stay. "N:" and "N:  " both give an
  // empty value, the form that removes a header. The npos test is needed because substr(npos)
  // would throw.
  size_t b = value.find_first_not_of(" \t");
  value = b == std::string::npos ? std::string() : value.substr(b);
  // SPDY wants header names in lower case. The lambda takes unsigned char because tolower is
  // undefined for the negative values a plain char can have.
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(tolower(c)); });
  // Appended even when the name is there already, so repeated names and their order are kept.
  o->headers.emplace_back(name, value);
  return true;
}

// Only sorts the argument by its form; nothing is opened or read until the run loads its body.
// "@body.json" gives kFile with text "body.json", and "a=1" keeps the kind a new DataPart starts
// with and is its own text.
DataPart parse_data(const char *arg) {
  DataPart d;
  // Tested before the plain '@' case, which would take "@-" for a file named "-".
  if (strcmp(arg, "-") == 0 || strcmp(arg, "@-") == 0) {
    d.kind = DataPart::kStdin;
  } else if (arg[0] == '@') {
    d.kind = DataPart::kFile;
    d.text = arg + 1;
  } else {
    d.text = arg;
  }
  return d;
}

// Appends the whole of a file, or of standard input for "-", to *out. On false, errno is there for
// the caller's message, and *out may hold what was read before the error.
bool read_text_file(const char *path, std::string *out) {
  FILE *f = strcmp(path, "-") == 0 ? stdin : fopen(path, "rb");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  // fread returns 0 both at the end and on an error, so ferror tells them apart. It has to be
  // asked before fclose, after which f may not be used.
  bool ok = !ferror(f);
  // Standard input was not opened here, so it is left open.
  if (f != stdin) fclose(f);
  return ok;
}

// Seconds as curl takes them: a non-negative decimal number, with a
// fraction if wanted.
bool seconds_option(const char *option, const char *text, double max, double *out) {
  char *end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so an old value would
  // make a good number look bad.
  errno = 0;
  double v = strtod(text, &end);
  // Each test stops something strtod lets through: no text at all, a tail as in "5s", a number out
  // of double's range, and the leading blanks and signs it skips or accepts. "-0" compares as >= 0
  // and is caught by its sign. Writing !(v >= 0) rather than v < 0 also refuses "nan", which
  // compares false with everything; "inf" fails against max.
  if (text[0] == '\0' || *end != '\0' || errno != 0 || !(v >= 0) || v > max ||
      text[0] == '-' || text[0] == '+' || isspace(static_cast<unsigned char>(text[0]))) {
    // The bound is printed without decimals: a max of 3600 reads "want seconds from 0 to 3600".
    // *out is not touched on this path, so the option keeps the value it had.
    progs::usage_error(kProgram, "%s: want seconds from 0 to %.0f, not '%s'", option, max, text);
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

// Returns -1 when the options are complete and the run can go on, and 0 after -V or -h has printed
// its text; bad usage returns the error's status. *o is filled as the arguments are read, so after
// an error it holds those that came before. Where an option with a single value is repeated the
// last one wins, while -H, -d, -o and the URLs are gathered in lists.
int parse_options(int argc, char **argv, Options *o) {
  // Long options without a letter start at 1000, above any character, so that they cannot collide
  // with a short option or with getopt's own 1, '?' and ':'.
  enum {
    kOutputDir = 1000, kCompressed, kNoTls, kProto, kNpn, kAlpn, kCacert,
    kTimeout, kMaxConcurrent, kReport, kProgress, kNoProgress, kWindow,
    kLimitRate, kHttp11, kFailWithBody, kMaxRedirs, kRetry, kRetryDelay, kConnectTimeout
  };
  // The third column is null throughout, which makes getopt_long return the fourth. Two names may
  // share a value, as data and data-binary share 'd'. A new row needs a case in the switch as
  // well, or the option is refused by the default one. The row of zeros ends the table.
  static const option longopts[] = {
      {"output", required_argument, nullptr, 'o'},
      {"remote-name", no_argument, nullptr, 'O'},
      {"output-dir", required_argument, nullptr, kOutputDir},
      {"include", no_argument, nullptr, 'i'},
      {"dump-header", required_argument, nullptr, 'D'},
      {"request", required_argument, nullptr, 'X'},
      {"head", no_argument, nullptr, 'I'},
      {"header", required_argument, nullptr, 'H'},
      {"data", required_argument, nullptr, 'd'},
      {"data-binary", required_argument, nullptr, 'd'},
      {"compressed", no_argument, nullptr, kCompressed},
      {"http1.1", no_argument, nullptr, kHttp11},
      {"user-agent", required_argument, nullptr, 'A'},
      {"referer", required_argument, nullptr, 'e'},
      {"user", required_argument, nullptr, 'u'},
      {"cookie", required_argument, nullptr, 'b'},
      {"cookie-jar", required_argument, nullptr, 'c'},
      {"location", no_argument, nullptr, 'L'},
      {"max-redirs", required_argument, nullptr, kMaxRedirs},
      {"continue-at", required_argument, nullptr, 'C'},
      {"fail", no_argument, nullptr, 'f'},
      {"fail-with-body", no_argument, nullptr, kFailWithBody},
      {"retry", required_argument, nullptr, kRetry},
      {"retry-delay", required_argument, nullptr, kRetryDelay},
      {"connect-timeout", required_argument, nullptr, kConnectTimeout},
      {"max-time", required_argument, nullptr, 'm'},
      {"parallel", no_argument, nullptr, 'Z'},
      {"write-out", required_argument, nullptr, 'w'},
      {"show-error", no_argument, nullptr, 'S'},
      {"no-tls", no_argument, nullptr, kNoTls},
      {"proto", required_argument, nullptr, kProto},
      {"npn", no_argument, nullptr, kNpn},
      {"alpn", no_argument, nullptr, kAlpn},
      {"insecure", no_argument, nullptr, 'k'},
      {"cacert", required_argument, nullptr, kCacert},
      {"timeout", required_argument, nullptr, kTimeout},
      {"max-concurrent", required_argument, nullptr, kMaxConcurrent},
      {"window", required_argument, nullptr, kWindow},
      {"limit-rate", required_argument, nullptr, kLimitRate},
      {"report", required_argument, nullptr, kReport},
      {"verbose", no_argument, nullptr, 'v'},
      {"silent", no_argument, nullptr, 's'},
      {"progress", no_argument, nullptr, kProgress},
      {"no-progress", no_argument, nullptr, kNoProgress},
      {"version", no_argument, nullptr, 'V'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  // As in curl, the n-th -o names the output of the n-th URL, wherever it
  // stands ("-o a URL", "URL -o a", "-o a URL1 -o b URL2").
  std::vector<std::string> outputs;
  // Keeps getopt from printing messages of its own; bad_option reports the error instead.
  opterr = 0;
  int ch;
  // Shared by the numeric options: number_option checks the range while the value is still 64 bits
  // wide, and each case then narrows it to its field's type.
  int64_t n;
  // The leading '-' makes getopt hand over each operand in its place as option 1 instead of moving
  // it to the end, so "URL -o a" yields 1 and then 'o'. The ':' after it makes a missing argument
  // come back as ':' and not '?'.
  while ((ch = getopt_long(argc, argv, "-:o:OiD:X:IH:d:kvsVhA:e:u:b:c:LC:fm:Zw:S", longopts, nullptr)) != -1) {
    switch (ch) {
      // The output stays empty until the loop is over, when the -o names are paired with the URLs.
      case 1: o->targets.push_back(Target{optarg, std::string()}); break;
      // Held apart from the targets because the URL it belongs to may not have been read yet.
      case 'o': outputs.push_back(optarg); break;
      case 'O': o->remote_name = true; break;
      case kOutputDir: o->output_dir = optarg; break;
      case 'i': o->include_headers = true; break;
      case 'D': o->dump_headers = optarg; break;
      case 'X': o->method = optarg; break;
      case 'I': o->head = true; break;
      case 'H':
        if (!parse_header(optarg, o)) {
          return progs::usage_error(kProgram, "bad header (want 'Name: value'): %s", optarg);
        }
        break;
      case 'd': o->data.push_back(parse_data(optarg)); break;
      case kCompressed: o->compressed = true; break;
      case kHttp11: o->http1 = true; break;
      case 'A':
        o->user_agent = optarg;
        // Tells -A '' (send none) from no -A at all; the string is empty in the first case and may
        // be in the second.
        o->user_agent_given = true;
        break;
      case 'e': o->referer = optarg; break;
      case 'u': o->user = optarg; break;
      case 'b': o->cookies_in = optarg; break;
      case 'c': o->cookie_jar = optarg; break;
      case 'L': o->follow = true; break;
      case kMaxRedirs:
        if (!progs::number_option(kProgram, "--max-redirs", optarg, -1, 1000000, &n)) {
          return kExitUsage;
        }
        o->max_redirs = static_cast<long>(n);
        break;
      case 'C':
        // Both branches set both fields, so that the last -C decides alone: "-C - -C 100" ends
        // with resume_auto false and resume_from 100.
        if (strcmp(optarg, "-") == 0) {
          o->resume_auto = true;
          o->resume_from = -1;
        } else {
          // An offset of at most half the int64_t range can have as much again added to it without
          // overflowing.
          if (!progs::number_option(kProgram, "-C", optarg, 0, INT64_MAX / 2, &n)) {
            return kExitUsage;
          }
          o->resume_auto = false;
          o->resume_from = n;
        }
        break;
      // -f and --fail-with-body write the same field, so the later of the two holds.
      case 'f': o->fail = Options::kFail; break;
      case kFailWithBody: o->fail = Options::kFailWithBody; break;
      case kRetry:
        // This counts the tries after the first: with --retry 2 a request may be sent three times
        // for transient failures.
        if (!progs::number_option(kProgram, "--retry", optarg, 0, 1000, &n)) return kExitUsage;
        o->retry = static_cast<int>(n);
        break;
      case kRetryDelay:
        if (!seconds_option("--retry-delay", optarg, 3600, &o->retry_delay)) return kExitUsage;
        break;
      case kConnectTimeout:
        // With 0, the value is not taken as a limit at connect time and --timeout bounds the
        // connecting instead: "--connect-timeout 0 --timeout 20" allows 20 seconds.
        if (!seconds_option("--connect-timeout", optarg, 86400, &o->connect_timeout)) {
          return kExitUsage;
        }
        break;
      case 'm':
        // The most is 86400 * 30 = 2592000 seconds, thirty days. With 0 the run sets no timer.
        if (!seconds_option("-m", optarg, 86400 * 30, &o->max_time)) return kExitUsage;
        break;
      case 'Z': break;  // always so
      case 'w':
        // "@FILE" takes the format from a file and "@-" from standard input; the text is kept as
        // it is, line ends included.
        if (optarg[0] == '@') {
          std::string text;
          if (!read_text_file(optarg + 1, &text)) {
            return progs::usage_error(kProgram, "-w %s: %s", optarg, strerror(errno));
          }
          o->write_out = text;
        } else {
          o->write_out = optarg;
        }
        break;
      case 'S': o->show_error = true; break;
      // This can only turn TLS off: the connection uses it when this is true and the URL is https.
      case kNoTls: o->tls = false; break;
      case kProto: {
        uint16_t v = progs::parse_proto(optarg);
        if (v == 0) {
          return progs::usage_error(kProgram, "unknown protocol %s (spdy/3.1, spdy/3, spdy/2)",
                                    optarg);
        }
        // The list shrinks to the one version. It must not become empty, since over plain TCP its
        // front is the version spoken. proto_given also keeps http/1.1 out of what ALPN offers.
        o->protos = {v};
        o->proto_given = true;
        break;
      }
      // --npn and --alpn share a field and the later one holds, but --http1.1 negotiates through
      // ALPN alone whatever stands here.
      case kNpn: o->negotiation = progs::Negotiation::kNpnOnly; break;
      case kAlpn: o->negotiation = progs::Negotiation::kAlpnOnly; break;
      case 'k': o->verify = false; break;
      case kCacert: o->ca_file = optarg; break;
      case kTimeout:
        if (!progs::number_option(kProgram, "--timeout", optarg, 0, 86400, &n)) return kExitUsage;
        o->timeout = static_cast<int>(n);
        break;
      case kMaxConcurrent:
        // The least is 1, because with 0 submit_more would find no room for a stream once the
        // server has been heard.
        if (!progs::number_option(kProgram, "--max-concurrent", optarg, 1, 1000000, &n)) {
          return kExitUsage;
        }
        o->max_concurrent = static_cast<size_t>(n);
        break;
      case kWindow:
        // The upper bound, 2^31-1, is the largest window SPDY can express, and it fits the
        // uint32_t below.
        if (!progs::number_option(kProgram, "--window", optarg, 65536, 0x7fffffff, &n,
                                  progs::Suffixes::kBytes)) {
          return kExitUsage;
        }
        o->window = static_cast<uint32_t>(n);
        break;
      case kLimitRate:
        // The least is 1, as a rate of 0 is how the client knows there is no limit. The shift is
        // done on an int64_t because 1 << 40 would overflow an int.
        if (!progs::number_option(kProgram, "--limit-rate", optarg, 1, int64_t{1} << 40, &n,
                                  progs::Suffixes::kBytes)) {
          return kExitUsage;
        }
        o->limit_rate = static_cast<size_t>(n);
        break;
      case kReport: o->report = optarg; break;
      case 'v': o->verbose = true; break;
      case 's': o->silent = true; break;
      // 1 forces the bar on and 0 off; the run reads -1 as leaving the choice to the terminal.
      case kProgress: o->progress = 1; break;
      case kNoProgress: o->progress = 0; break;
      // Returns at once, so arguments after -V or -h are not looked at, while a mistake before
      // them is still reported.
      case 'V': progs::print_version(stdout, kProgram); return 0;
      case 'h': usage(stdout); return 0;
      // Gets '?' for an unknown option and ':' for one whose argument is missing.
      default: return progs::bad_option(kProgram, argv, ch);
    }
  }
  // Operands before "--" were already taken in the loop as option 1, so this adds none twice. It
  // is also the way to name a target that begins with '-'.
  for (int i = optind; i < argc; ++i) {  // after "--"
    o->targets.push_back(Target{argv[i], std::string()});
  }
  if (o->targets.empty()) return progs::usage_error(kProgram, "no URL given");
  // Has to come before the pairing below, which indexes targets by the position in outputs. With
  // two URLs and three -o, outputs[2] is the first name too many and the one shown.
  if (outputs.size() > o->targets.size()) {
    return progs::usage_error(kProgram, "-o %s: more -o than URLs (a second -o for one URL)",
                              outputs[o->targets.size()].c_str());
  }
  // Pairing goes by order alone: "-o a URL1 URL2" gives URL1 the file a and leaves URL2's output
  // empty.
  for (size_t i = 0; i < outputs.size(); ++i) o->targets[i].output = outputs[i];
  // Checked after the loop because the two may come in either order.
  if (o->head && !o->data.empty()) {
    return progs::usage_error(kProgram, "-I and -d do not go together");
  }
  return -1;
}

}  // namespace get
