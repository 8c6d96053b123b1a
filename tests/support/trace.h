// SPDX-License-Identifier: MIT
// Helpers for comparing callback traces across different deliveries of the
// same bytes.
#ifndef QUILEX_TEST_TRACE_H
#define QUILEX_TEST_TRACE_H

#include <string>
#include <vector>

namespace quilex_test {

// Merges consecutive "data_chunk ID N" lines of one stream into one line
// with the sum: how DATA is split is the one thing allowed to differ
// between deliveries of the same bytes.
inline std::vector<std::string> merge_data_chunks(const std::vector<std::string> &trace) {
  std::vector<std::string> out;
  std::string last_id;
  size_t sum = 0;
  auto flush = [&] {
    if (!last_id.empty()) out.push_back("data_chunk " + last_id + " " + std::to_string(sum));
    last_id.clear();
    sum = 0;
  };
  for (const std::string &e : trace) {
    if (e.rfind("data_chunk ", 0) == 0) {
      const size_t sp = e.find(' ', 11);
      const std::string id = e.substr(11, sp - 11);
      if (id != last_id) flush();
      last_id = id;
      sum += std::stoul(e.substr(sp + 1));
      continue;
    }
    flush();
    out.push_back(e);
  }
  flush();
  return out;
}

}  // namespace quilex_test

#endif  // QUILEX_TEST_TRACE_H
