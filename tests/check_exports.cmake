# SPDX-License-Identifier: MIT
# Fails unless the shared library LIB exports exactly the functions that the
# public header HEADER declares with QUILEX_EXTERN: nothing missing, and no
# internal building block or C++ runtime symbol leaking into the interface.
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REPLACE "\n" ";" lines "${out}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    set(sym "${CMAKE_MATCH_1}")
    if(NOT sym MATCHES "^(_init|_fini|_edata|_end|__bss_start)$" AND NOT sym MATCHES "@")
      list(APPEND exported "${sym}")
    endif()
  endif()
endforeach()

# Declarations: QUILEX_EXTERN, a return type, the name, then "(".  Comments
# are removed first, so that a name mentioned in a doc comment never counts.
file(READ ${HEADER} header)
string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" header "${header}")
string(REGEX REPLACE "//[^\n]*" "" header "${header}")
string(REGEX MATCHALL "QUILEX_EXTERN[^;(]*[ *\n]quilex_[A-Za-z0-9_]+[ \n]*\\(" decls "${header}")
set(declared "")
foreach(d IN LISTS decls)
  string(REGEX MATCH "quilex_[A-Za-z0-9_]+[ \n]*\\($" name "${d}")
  string(REGEX REPLACE "[ \n]*\\($" "" name "${name}")
  list(APPEND declared "${name}")
endforeach()
list(REMOVE_DUPLICATES declared)

set(extra ${exported})
list(REMOVE_ITEM extra ${declared})
set(missing ${declared})
list(REMOVE_ITEM missing ${exported})
list(LENGTH exported n_exported)
list(LENGTH declared n_declared)
if(extra OR missing)
  message(FATAL_ERROR "exported but not declared in quilex.h: ${extra}\n"
                      "declared in quilex.h but not exported: ${missing}")
endif()
if(n_declared LESS 10)
  message(FATAL_ERROR "only ${n_declared} declarations found in ${HEADER}")
endif()
message(STATUS "${n_exported} symbols exported, exactly the ${n_declared} that quilex.h declares")
