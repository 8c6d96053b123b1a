# SPDX-License-Identifier: MIT
# cmake -DSCDOC=... -DIN=page.scd -DOUT=page -P scdoc.cmake
# scdoc dates the page's footer today, or by SOURCE_DATE_EPOCH when the
# environment sets it (for reproducible package builds).
execute_process(COMMAND ${SCDOC} INPUT_FILE ${IN} OUTPUT_FILE ${OUT}
                RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "scdoc failed on ${IN}")
endif()
