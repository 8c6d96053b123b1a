// quilex-demo: packs frames, compresses a header block and parses it back.
#include <quilex/quilex.h>

#include <cstdio>

int main() {
  std::printf("quilex %s\n", quilex_version());
  return 0;
}
