# Runs quillet-vectors on FILE and passes only when it exits non-zero and its
# last line is exactly CLOSING.
execute_process(COMMAND ${RUNNER} ${FILE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(rc EQUAL 0)
  message(FATAL_ERROR "quillet-vectors exited 0 on ${FILE}")
endif()
string(STRIP "${out}" out)
string(REGEX MATCH "[^\n]*$" last "${out}")
if(NOT last STREQUAL CLOSING)
  message(FATAL_ERROR "closing line \"${last}\", expected \"${CLOSING}\"")
endif()
