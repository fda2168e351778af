# Unity builds for the test programs: a few test sources compiled as one,
# so the templates they share (GoogleTest, nlohmann-json, fmt) are
# instantiated and instrumented once per batch rather than once per file.
# The program's own sources stay one object per file, so a missing include
# there still fails the build. CV_UNITY_TESTS=OFF compiles tests file by
# file.
option(CV_UNITY_TESTS "Compile the test programs in unity batches" ON)
set(CV_UNITY_BATCH 4 CACHE STRING "Test sources per unity batch")

function(cv_unity_test_program target)
  if(CV_UNITY_TESTS)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CV_UNITY_BATCH})
  endif()
endfunction()
