// A console reporter that keeps the rate of each benchmark it reports and prints the
// ratio of two of them at the end: the figure a benchmark of this tree exists for.
// The runs of a benchmark that is repeated or registered more than once (to take
// turns with the one it is compared with) are added up into one rate.
#ifndef BENCH_ZO_BENCH_RATIO_H_
#define BENCH_ZO_BENCH_RATIO_H_

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

class ZoRatioReporter : public benchmark::ConsoleReporter {
 public:
  // bytes: what one iteration of each benchmark moves, by function name; rates are
  // printed in units of unit bytes, named unit_name.
  ZoRatioReporter(std::map<std::string, double> bytes, double unit, const char* unit_name)
      // Plain text: the ratio lines are collected from the output by scripts.
      : ConsoleReporter(OO_Tabular), bytes_(std::move(bytes)), unit_(unit),
        unit_name_(unit_name) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto bytes = bytes_.find(run.run_name.function_name);
      if (bytes != bytes_.end() && run.run_type == Run::RT_Iteration &&
          !run.error_occurred && run.real_accumulated_time > 0) {
        Total& total = totals_[bytes->first];
        total.bytes += static_cast<double>(run.iterations) * bytes->second;
        total.seconds += run.real_accumulated_time;
      }
    }
  }

  // "<label a>: R MB/s, <label b>: R MB/s, ratio: P%" for benchmarks a and b.
  void PrintRatio(const std::string& a, const char* label_a, const std::string& b,
                  const char* label_b) const {
    auto total_a = totals_.find(a);
    auto total_b = totals_.find(b);
    if (total_a == totals_.end() || total_b == totals_.end()) return;
    double rate_a = total_a->second.bytes / total_a->second.seconds;
    double rate_b = total_b->second.bytes / total_b->second.seconds;
    printf("%s: %.0f %s, %s: %.0f %s, ratio: %.1f%%\n", label_a, rate_a / unit_, unit_name_,
           label_b, rate_b / unit_, unit_name_, 100.0 * rate_a / rate_b);
  }

 private:
  std::map<std::string, double> bytes_;
  double unit_;
  const char* unit_name_;
  struct Total {
    double bytes = 0;
    double seconds = 0;
  };
  std::map<std::string, Total> totals_;
};

#endif  // BENCH_ZO_BENCH_RATIO_H_
