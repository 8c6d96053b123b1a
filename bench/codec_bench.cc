// codec_bench
#include <benchmark/benchmark.h>

BENCHMARK_MAIN();
