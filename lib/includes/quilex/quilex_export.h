// SPDX-License-Identifier: MIT
/* Symbol visibility for the quilex shared library.  The library is built
 * with hidden visibility by default; only declarations marked QUILEX_EXTERN
 * (all of them named quilex_*) are exported. */
#ifndef QUILEX_EXPORT_H
#define QUILEX_EXPORT_H

#if defined(_WIN32)
#  if defined(QUILEX_BUILDING_LIBRARY)
#    define QUILEX_EXTERN __declspec(dllexport)
#  else
#    define QUILEX_EXTERN
#  endif
#elif defined(__GNUC__) || defined(__clang__)
#  define QUILEX_EXTERN __attribute__((visibility("default")))
#else
#  define QUILEX_EXTERN
#endif

#endif /* QUILEX_EXPORT_H */
