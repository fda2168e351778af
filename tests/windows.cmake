# The Windows test programs, run under Wine (the cross build's emulator) or
# on Windows. They cover the folders whose tests need no POSIX processes,
# plus tests of the Windows platform layer and of the program itself.
#
# Paths handed to the programs are Windows paths: Wine shows the build
# machine's root as drive Z:.
include(${CMAKE_SOURCE_DIR}/cmake/unity_tests.cmake)

function(cv_windows_path out path)
  if(CMAKE_HOST_WIN32)
    set(${out} "${path}" PARENT_SCOPE)
  else()
    set(${out} "Z:${path}" PARENT_SCOPE)
  endif()
endfunction()

add_library(cv_win_gtest STATIC IMPORTED GLOBAL)
set_target_properties(cv_win_gtest PROPERTIES IMPORTED_LOCATION ${CV_WINDOWS_DEPS}/lib/libgtest.a
  INTERFACE_INCLUDE_DIRECTORIES ${CV_WINDOWS_DEPS}/include INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(cv_win_gmock STATIC IMPORTED GLOBAL)
set_target_properties(cv_win_gmock PROPERTIES IMPORTED_LOCATION ${CV_WINDOWS_DEPS}/lib/libgmock.a
  INTERFACE_LINK_LIBRARIES cv_win_gtest)
add_library(cv_win_gtest_main STATIC IMPORTED GLOBAL)
set_target_properties(cv_win_gtest_main PROPERTIES IMPORTED_LOCATION ${CV_WINDOWS_DEPS}/lib/libgtest_main.a
  INTERFACE_LINK_LIBRARIES cv_win_gtest)

set(support_srcs support/fake_service.cpp support/game_fixture.cpp support/package_host.cpp
    support/sandbox.cpp support/zip_builder.cpp)
list(TRANSFORM support_srcs PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
add_library(cv_testsupport STATIC ${support_srcs})
target_include_directories(cv_testsupport PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cv_testsupport PUBLIC cv_app PkgConfig::HTTPLIB cv_win_gtest ${LibArchive_LIBRARIES}
  ZLIB::ZLIB OpenSSL::Crypto)
cv_precompile(cv_testsupport TESTS)
cv_windows_path(win_source ${CMAKE_SOURCE_DIR})
cv_windows_path(win_data ${CMAKE_CURRENT_SOURCE_DIR}/data)
cv_windows_path(win_player ${CMAKE_BINARY_DIR}/cindervale-player.exe)
cv_windows_path(win_helpers ${CMAKE_CURRENT_BINARY_DIR})
target_compile_definitions(cv_testsupport PUBLIC CV_SOURCE_DIR="${win_source}" CV_TEST_DATA_DIR="${win_data}"
  CV_PLAYER_BINARY="${win_player}" CV_HELPER_DIR="${win_helpers}")

# Helper programs the Windows tests start.
set(helper_srcs ${CMAKE_CURRENT_SOURCE_DIR}/helpers/lock_holder.cpp ${CMAKE_CURRENT_SOURCE_DIR}/helpers/activation_crash_child.cpp)
file(GLOB win_helper_srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/windows/helpers/*.cpp)
list(APPEND helper_srcs ${win_helper_srcs})
foreach(src ${helper_srcs})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name} ${src})
  target_link_libraries(${name} PRIVATE cv_testsupport)
  cv_precompile(${name} TESTS)
  # The Windows-only helpers take their arguments in UTF-16 (wmain).
  if(src IN_LIST win_helper_srcs)
    target_link_options(${name} PRIVATE -municode)
  endif()
  list(APPEND helper_targets ${name})
endforeach()

# Test sources per program; files that need POSIX processes stay on Linux.
set(win_tests_core core/context_test.cpp core/error_test.cpp core/json_test.cpp core/sha256_test.cpp
    core/text_test.cpp core/capacity_test.cpp)
set(win_tests_state state/config_test.cpp)
set(win_tests_game game/steam_test.cpp)
set(win_tests_activation activation/records_test.cpp activation/recovery_test.cpp
    activation/fault_matrix_test.cpp activation/switch_test.cpp activation/crash_matrix_test.cpp)
set(win_tests_service service/catalog_test.cpp service/safe_paths_test.cpp)
set(win_tests_provider provider/client_test.cpp provider/evidence_test.cpp provider/extract_flush_test.cpp
    provider/links_test.cpp
    provider/resolve_test.cpp)
set(win_tests_app app/cli_test.cpp app/connect_test.cpp app/progress_line_test.cpp)
file(GLOB win_tests_windows CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
     ${CMAKE_CURRENT_SOURCE_DIR}/windows/*.cpp)

foreach(folder core state game activation service provider app windows)
  set(srcs ${win_tests_${folder}})
  list(FILTER srcs EXCLUDE REGEX "^$")
  set(present "")
  foreach(s ${srcs})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${s})
      list(APPEND present ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
  endforeach()
  if(present)
    add_executable(test_${folder} ${present})
    target_link_libraries(test_${folder} PRIVATE cv_testsupport cv_win_gtest_main cv_win_gmock)
    cv_precompile(test_${folder} TESTS)
    cv_unity_test_program(test_${folder})
    add_dependencies(test_${folder} cindervale-player ${helper_targets})
    # One ctest entry per program: every Wine start costs time.
    add_test(NAME windows.${folder} COMMAND test_${folder} --gtest_brief=1)
    set_tests_properties(windows.${folder} PROPERTIES TIMEOUT 600 FIXTURES_REQUIRED wine)
  endif()
endforeach()

# A wineserver that stays up for the whole run (each test then starts in a
# fraction of a second), stopped at the end.
if(NOT CMAKE_HOST_WIN32)
  add_test(NAME windows.wine_start COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run --prefix ${CMAKE_BINARY_DIR}/wine --start)
  add_test(NAME windows.wine_stop COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-run --prefix ${CMAKE_BINARY_DIR}/wine --stop)
  set_tests_properties(windows.wine_start PROPERTIES FIXTURES_SETUP wine TIMEOUT 300)
  set_tests_properties(windows.wine_stop PROPERTIES FIXTURES_CLEANUP wine)
endif()
