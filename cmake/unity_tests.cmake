# Unity builds for the test programs: a few test sources compiled as one,
# so the templates they share (GoogleTest, nlohmann-json, fmt) are
# instantiated and instrumented once per batch rather than once per file.
# The program's own sources stay one object per file, so a missing include
# there still fails the build. CV_UNITY_TESTS=OFF compiles tests file by
# file.
option(CV_UNITY_TESTS "Compile the test programs in unity batches" ON)
set(CV_UNITY_BATCH 4 CACHE STRING "Test sources per unity batch")

# Test sources whose file-local helpers share a name (and differ) with
# those of another source of the same program, or hide a name of the program
# that a later source's headers use, compile on their own. A new clash shows
# as a redefinition or ambiguity error in a Unity/unity_N_cxx.cxx file: add
# one of the sources here.
set(CV_UNITY_ALONE
  activation/update_crash_test.cpp
  provider/archive_test.cpp
  service/package_extract_test.cpp
  owner/archive_handoff_test.cpp
  owner/nexus_lookup_test.cpp
  owner/pairing_test.cpp
  webui/nxm_handler_endpoint_test.cpp
  webui/owner_endpoints_test.cpp
  webui/player_nexus_test.cpp
  webui/request_framing_test.cpp
)

function(cv_unity_test_program target)
  if(NOT CV_UNITY_TESTS)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CV_UNITY_BATCH})
  get_target_property(srcs ${target} SOURCES)
  foreach(src ${srcs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/tests ${src})
    if(rel IN_LIST CV_UNITY_ALONE)
      set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
