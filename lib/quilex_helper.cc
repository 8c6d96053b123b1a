// Error messages, byte-order helpers and scratch-buffer growth.
#include "quilex_helper.h"

const char *quilex_version(void) { return QUILEX_VERSION; }
