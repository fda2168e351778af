# Precompiled headers: the heavy third-party headers nearly every source
# includes (nlohmann-json and fmt through core/json.h and core/error.h;
# GoogleTest and cpp-httplib in the tests) are parsed once per build folder
# instead of once per source.
#
# Each list below is compiled once, by the first target that asks for it;
# every later target of the same list reuses that file. Targets of one list
# must see the same compile definitions and options (GCC warns with
# -Winvalid-pch and falls back to the plain headers otherwise), which is why
# the lists follow the link layers: the feature folders (everything that
# links cv_core), the local server and the program, and the tests
# (cpp-httplib's definitions, for their fake hosts). To precompile one more header, add it to
# its list.
option(CV_PCH "Precompile the heavy third-party headers" ON)

# Every folder from core up: what core/error.h and core/json.h bring into
# nearly every source. Loading a precompiled header costs time in every
# source that uses the list, so a header goes in only when most of the
# list's sources include it (Boost.URL and cpp-httplib, in a handful of
# sources, stay out).
set(CV_PCH_FEATURES
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <optional>
  <string> <string_view> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>
)
# The local server, the program and everything else that links them.
set(CV_PCH_SERVER ${CV_PCH_FEATURES})
# Test support, test programs, their helper programs and the benchmarks.
# The test programs are compiled in unity batches, so this larger list is
# loaded once per batch.
set(CV_PCH_TESTS ${CV_PCH_SERVER}
  <gmock/gmock.h>
  <gtest/gtest.h>
  <httplib.h>
)
if(WIN32)
  # cpp-httplib brings in <windows.h> and <winsock2.h>; those stay in the
  # sources that ask for them.
  list(REMOVE_ITEM CV_PCH_TESTS <httplib.h>)
endif()

# cv_precompile(<target> <FEATURES|SERVER|TESTS>)
function(cv_precompile target list)
  if(NOT CV_PCH)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY CV_PCH_OWNER_${list})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
  else()
    target_precompile_headers(${target} PRIVATE ${CV_PCH_${list}})
    set_property(GLOBAL PROPERTY CV_PCH_OWNER_${list} ${target})
  endif()
endfunction()
