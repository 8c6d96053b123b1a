/* quilex.hpp: header-only C++ wrapper over quilex.h (filled in later). */
#ifndef QUILEX_HPP
#define QUILEX_HPP

#include <quilex/quilex.h>

#endif /* QUILEX_HPP */
