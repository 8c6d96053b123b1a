// SPDX-License-Identifier: MIT
// A console reporter that also keeps each benchmark's time, so a benchmark
// program can print its figure/floor ratio table after the run.  With
// repetitions the median is kept, otherwise the single run's time.  A run
// that ended with an error (state.SkipWithError) keeps no time, so its row
// is left out of the table, and report_failures() names it: a benchmark
// program returns nonzero then, and scripts/bench.sh stops.
#ifndef QUILEX_BENCH_SUMMARY_H
#define QUILEX_BENCH_SUMMARY_H

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace quilex_bench {

class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  struct Options {
    // Divide a run's CPU time by this counter (e.g. "frames"); runs without
    // it, or with it at zero, are not kept.
    const char *per_counter = nullptr;
    // Key runs by their function name alone, leaving out the arguments.
    bool by_function_name = false;
  };

  SummaryReporter() = default;
  explicit SummaryReporter(Options options) : options_(options) {}

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      const std::string name =
          options_.by_function_name ? run.run_name.function_name : run.run_name.str();
      if (run.error_occurred) {
        failed_.push_back(name + ": " + run.error_message);
        continue;
      }
      double t = run.GetAdjustedCPUTime();
      if (options_.per_counter != nullptr) {
        auto c = run.counters.find(options_.per_counter);
        if (c == run.counters.end() || c->second.value <= 0) continue;
        t /= c->second.value;
      }
      if (run.run_type == Run::RT_Aggregate) {
        if (run.aggregate_name == "median") {
          times_[name] = t;
          medians_[name] = true;
        }
      } else if (!medians_[name]) {
        times_[name] = t;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // Prints each run that failed to stderr; true when there was one.
  bool report_failures(const char *program) const {
    for (const std::string &f : failed_) std::fprintf(stderr, "%s: %s\n", program, f.c_str());
    return !failed_.empty();
  }

  bool find(const std::string &name, double *t) const {
    auto it = times_.find(name);
    if (it == times_.end()) return false;
    *t = it->second;
    return true;
  }

 private:
  Options options_;
  std::map<std::string, double> times_;
  std::map<std::string, bool> medians_;
  std::vector<std::string> failed_;
};

}  // namespace quilex_bench

#endif  // QUILEX_BENCH_SUMMARY_H
