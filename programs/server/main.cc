// SPDX-License-Identifier: MIT
// quilex-server: serves the files of a directory over SPDY/2, SPDY/3,
// SPDY/3.1 and HTTP/1.1 on one port, over TLS (protocol chosen through ALPN
// or NPN) or plain TCP (told apart by the first byte).
//
//   GET, HEAD   a regular file under the root (a directory gives its
//               index.html); content-type by extension, content-length,
//               last-modified.  When the client accepts gzip and FILE.gz
//               exists beside FILE, that is sent with content-encoding gzip.
//   POST        any path: the request body is echoed back as it arrives,
//               with the request's content-type; a request with the field
//               x-quilex-want-digest also gets its SHA-256 in the trailing
//               field x-quilex-body-sha256.
//   otherwise   405.  Anything that does not name a file inside the root
//               (including "..", "%2e%2e", symlinks leading out) is 404.
//
// The main thread starts one worker per CPU, then waits for signals: the
// first SIGINT/SIGTERM makes every worker stop gracefully, a second one
// stops them at once.  One access log line per request goes to stdout;
// diagnostics to stderr.
#include "progs_limits.h"
#include "progs_tls.h"
#include "progs_util.h"
#include "server_options.h"
#include "socket_activation.h"
#include "metrics.h"
#include "worker.h"

#include <quilex/quilex.h>

#include <event2/event.h>
#include <netdb.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using qserver::Options;
using qserver::Shared;
using qserver::Worker;
using qserver::diag;

// Sent to the process by the last worker to finish, so that the main
// thread's signal wait ends.
constexpr int kWorkersDone = SIGUSR2;
// Reopens the access log file (logrotate's postrotate sends it).
constexpr int kReopenLog = SIGUSR1;

int cpu_count() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

bool write_port_file(const std::string &path, int port) {
  // Written whole under another name, then renamed, so a reader never sees
  // half a number.
  std::string tmp = path + ".tmp";
  FILE *f = fopen(tmp.c_str(), "w");
  if (f == nullptr || fprintf(f, "%d\n", port) < 0 || fclose(f) != 0 ||
      rename(tmp.c_str(), path.c_str()) != 0) {
    perror(path.c_str());
    return false;
  }
  return true;
}

void print_stats(const std::vector<std::unique_ptr<Worker>> &workers,
                 std::vector<qserver::StatsSnapshot> &last, double seconds) {
  qserver::StatsSnapshot total, total_last;
  std::string per;
  for (size_t i = 0; i < workers.size(); ++i) {
    qserver::StatsSnapshot now = workers[i]->stats().snapshot();
    total.add(now);
    total_last.add(last[i]);
    if (workers.size() > 1) {
      char buf[96];
      snprintf(buf, sizeof buf, " | w%zu conns %llu streams %llu req/s %.1f", i,
               static_cast<unsigned long long>(now.conns_open),
               static_cast<unsigned long long>(now.streams_open),
               static_cast<double>(now.requests - last[i].requests) / seconds);
      per += buf;
    }
    last[i] = now;
  }
  diag("stats: %s%s", total.line(total_last, seconds).c_str(), per.c_str());
}

int serve(Options opts) {
  auto shared = std::make_unique<Shared>();
  shared->opts = std::move(opts);
  const Options &o = shared->opts;
  if (!o.proxy.empty()) {
    std::string error;
    shared->backend = proxy::parse_backend_url(o.proxy, &error);
    if (!shared->backend) {
      diag("--proxy %s: %s", o.proxy.c_str(), error.c_str());
      return 2;
    }
  } else if (!shared->root.open(o.root)) {
    diag("%s: not a directory", o.root.c_str());
    return 1;
  }
  {
    std::string error;
    shared->inherited_listener = qserver::inherited_listener(&error);
    if (shared->inherited_listener == -2) {
      diag("socket activation: %s", error.c_str());
      return 1;
    }
    if (!shared->log.open(o.access_log, &error)) {
      diag("--access-log %s: %s", o.access_log.c_str(), error.c_str());
      return 1;
    }
  }
  if (o.tls) {
    std::vector<qserver::CertPair> pairs;
    for (size_t i = 0; i < o.certs.size(); ++i) pairs.push_back({o.certs[i], o.keys[i]});
    std::string error;
    shared->tls = qserver::ServerTls::create(std::move(pairs), o.write_cert, o.protos,
                                             o.ticket_key_rotation, &error);
    if (shared->tls == nullptr) {
      diag("TLS: %s", error.c_str());
      return 1;
    }
  }
  int nworkers = o.workers > 0 ? o.workers : cpu_count();
  long long fds = progs::raise_descriptor_limit();
  // Descriptors: one per connection, plus the files being read (a bounded
  // number per worker), plus a reserve for listeners and the loops.
  long long files = std::min<long long>(4096, fds / 4);
  shared->file_slots = static_cast<size_t>(std::max<long long>(16, files / nworkers));
  long long reserve = 64 + 8LL * nworkers;
  long long derived = fds - static_cast<long long>(shared->file_slots) * nworkers - reserve;
  shared->max_connections = o.max_connections > 0 ? o.max_connections
                                                  : std::max<long long>(16, derived);

  // Workers never see SIGINT or SIGTERM; this thread waits for them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kWorkersDone);
  sigaddset(&set, kReopenLog);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  std::vector<std::unique_ptr<Worker>> workers;
  int port = o.port;
  for (int i = 0; i < nworkers; ++i) {
    workers.push_back(std::make_unique<Worker>(shared.get(), i));
    // Always SO_REUSEPORT: a new instance can bind the port while this one
    // drains, for a restart without refused connections.
    int bound = workers.back()->setup(port, true);
    if (bound < 0) return 1;
    port = bound;  // the others join the first one's port
  }
  std::string protos;
  for (uint16_t v : o.protos) {
    if (!protos.empty()) protos += ", ";
    protos += progs::proto_name(v);
  }
  bool v6 = o.address.find(':') != std::string::npos;
  std::string what = shared->backend ? "proxying to " + o.proxy
                                     : "serving " + shared->root.real_path();
  diag("listening on %s://%s%s%s:%d/ (%s%s, http/1.1), %s with %d worker%s",
       o.tls ? "https" : "http", v6 ? "[" : "", o.address.c_str(), v6 ? "]" : "", port,
       o.tls ? "TLS, ALPN and NPN: " : "plain TCP: ", protos.c_str(), what.c_str(), nworkers,
       nworkers == 1 ? "" : "s");
  for (auto &w : workers) shared->workers.push_back(w.get());
  std::unique_ptr<qserver::MetricsServer> metrics;
  if (!o.metrics.empty()) {
    std::string error;
    metrics = qserver::MetricsServer::start(shared.get(), o.metrics, &error);
    if (metrics == nullptr) {
      diag("--metrics %s: %s", o.metrics.c_str(), error.c_str());
      return 1;
    }
    diag("metrics on port %d: /metrics, /healthz, /readyz", metrics->port());
  }
  // Written last: whoever waits for the file finds everything listening.
  if (!o.port_file.empty() && !write_port_file(o.port_file, port)) return 1;
  std::atomic<int> running{nworkers};
  std::vector<std::thread> threads;
  for (auto &w : workers) {
    Worker *wp = w.get();
    threads.emplace_back([wp, &running] {
      wp->run();
      if (running.fetch_sub(1) == 1) kill(getpid(), kWorkersDone);
    });
  }

  std::vector<qserver::StatsSnapshot> last(workers.size());
  double last_stats = progs::now_seconds();
  double next_rotation = shared->tls != nullptr
                             ? last_stats + shared->tls->ticket_rotation()
                             : std::numeric_limits<double>::infinity();
  int stops = 0;
  while (running.load() > 0) {
    // Wake for a signal, a --stats line or a new ticket key, whichever
    // comes first.
    double now = progs::now_seconds();
    double next = next_rotation;
    if (o.stats_interval > 0) next = std::min(next, last_stats + o.stats_interval);
    int sig;
    if (next == std::numeric_limits<double>::infinity()) {
      if (sigwait(&set, &sig) != 0) continue;
    } else {
      double wait = std::max(0.0, next - now);
      struct timespec ts;
      ts.tv_sec = static_cast<time_t>(wait);
      ts.tv_nsec = static_cast<long>((wait - static_cast<double>(ts.tv_sec)) * 1e9);
      sig = sigtimedwait(&set, nullptr, &ts);
      now = progs::now_seconds();
      if (o.stats_interval > 0 && now - last_stats >= o.stats_interval) {
        print_stats(workers, last, now - last_stats);
        last_stats = now;
      }
      if (now >= next_rotation) {
        shared->tls->rotate_ticket_keys();
        next_rotation = now + shared->tls->ticket_rotation();
      }
      if (sig < 0) continue;
    }
    if (sig == SIGHUP) {
      if (shared->tls == nullptr) continue;
      std::string error;
      if (shared->tls->reload(&error)) {
        diag("SIGHUP: certificates read again; new connections use them");
      } else {
        diag("SIGHUP: %s; the certificates in force stay", error.c_str());
      }
      continue;
    }
    if (sig == kWorkersDone) continue;
    if (sig == kReopenLog) {
      std::string error;
      if (!shared->log.reopen(&error)) {
        diag("--access-log %s: cannot reopen (%s); still writing the old file",
             o.access_log.c_str(), error.c_str());
      }
      continue;
    }
    if (!o.quiet) {
      if (stops == 0) {
        uint64_t open = 0;
        for (auto &w : workers) open += w->stats().snapshot().conns_open;
        diag("%s received, finishing %llu connection(s)", strsignal(sig),
             static_cast<unsigned long long>(open));
      } else {
        diag("stopping now");
      }
    }
    ++stops;
    shared->draining.store(true, std::memory_order_relaxed);
    for (auto &w : workers) w->request_stop();
  }
  for (auto &t : threads) t.join();
  metrics.reset();
  workers.clear();
  shared->tls.reset();
  if (!o.quiet) diag("stopped");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  int rc = qserver::parse_options(argc, argv, &o);
  if (rc >= 0) return rc;
  signal(SIGPIPE, SIG_IGN);
  rc = serve(std::move(o));
  libevent_global_shutdown();
  return rc;
}
