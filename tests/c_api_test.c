/* Compiled as C11: proves the public header is C and the library links. */
#include <quilex/quilex.h>

#include <stdio.h>
#include <string.h>

int main(void) {
  if (strcmp(quilex_version(), QUILEX_VERSION) != 0) {
    fprintf(stderr, "version mismatch\n");
    return 1;
  }
  printf("c api ok\n");
  return 0;
}
