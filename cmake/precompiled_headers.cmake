# Precompiled headers: the heavy third-party headers nearly every source
# includes (nlohmann-json, fmt and Boost.URL through core/json.h and
# core/error.h; cpp-httplib and GoogleTest in the tests) are parsed once per build folder
# instead of once per source.
#
# Each list below is compiled once, by the first target that asks for it;
# every later target of the same list reuses that file. Targets of one list
# must see the same compile definitions and options (GCC warns with
# -Winvalid-pch and falls back to the plain headers otherwise), which is why
# the lists follow the link layers: the feature folders (everything that
# links cv_core), the local server and the program, and the tests (cpp-httplib's
# definitions, for their fake hosts). To precompile one more header, add it to
# its list.
option(CV_PCH "Precompile the heavy third-party headers" ON)

# Every folder from core up.
set(CV_PCH_FEATURES
  <algorithm> <chrono> <cstdint> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional>
  <string> <string_view> <thread> <vector>
  <fmt/format.h>
  <nlohmann/json.hpp>
  <boost/url.hpp>
)
# The local server, the program and everything else that links it.
set(CV_PCH_SERVER ${CV_PCH_FEATURES})
# Test support, test programs, their helper programs and the benchmarks.
set(CV_PCH_TESTS ${CV_PCH_SERVER}
  <httplib.h>
  <gmock/gmock.h>
  <gtest/gtest.h>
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
