# Fails when the targets fuzz/run runs differ from the targets the build
# makes (fuzz/CMakeLists.txt).
execute_process(COMMAND bash ${RUN} --list OUTPUT_VARIABLE listed RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fuzz/run --list failed (${rc})")
endif()
string(STRIP "${listed}" listed)
string(REPLACE "\n" ";" listed "${listed}")
list(SORT listed)
set(built ${BUILT})
list(SORT built)
if(NOT listed STREQUAL built)
  message(FATAL_ERROR "fuzz/run runs [${listed}] but the build makes [${built}]")
endif()
