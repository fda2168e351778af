# Libraries of the Windows build. scripts/build-windows-deps builds the
# compiled ones from Debian's sources into CV_WINDOWS_DEPS; header-only
# pieces come from the build machine's Debian packages. Every target keeps
# the name the Linux build gets from find_package, so the folders' CMake
# code is the same for both systems.
set(CV_WINDOWS_DEPS "" CACHE PATH "Prefix made by scripts/build-windows-deps")
if(NOT EXISTS "${CV_WINDOWS_DEPS}/.complete")
  message(FATAL_ERROR "CV_WINDOWS_DEPS must name a prefix made by scripts/build-windows-deps")
endif()
set(_deps ${CV_WINDOWS_DEPS})
set(_sysroot /usr/${CV_MINGW_TRIPLE})

add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
# One .exe that runs on a clean Windows: no MinGW runtime DLLs.
add_link_options(-static -static-libgcc -static-libstdc++)

# Only these folders of the machine's /usr/include, never the whole tree
# (its Linux headers would shadow the MinGW ones).
set(_headers ${CMAKE_BINARY_DIR}/header-only)
file(MAKE_DIRECTORY ${_headers})
foreach(dir boost nlohmann fmt)
  if(NOT EXISTS ${_headers}/${dir})
    file(CREATE_LINK /usr/include/${dir} ${_headers}/${dir} SYMBOLIC)
  endif()
endforeach()

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

function(cv_static_import name file)
  add_library(${name} STATIC IMPORTED GLOBAL)
  set_target_properties(${name} PROPERTIES IMPORTED_LOCATION ${file}
                        INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)
endfunction()

cv_static_import(ZLIB::ZLIB ${_sysroot}/lib/libz.a)
cv_static_import(cv_win_bz2 ${_deps}/lib/libbz2.a)
cv_static_import(cv_win_lzma ${_deps}/lib/liblzma.a)
set_target_properties(cv_win_lzma PROPERTIES INTERFACE_COMPILE_DEFINITIONS LZMA_API_STATIC)

# SHA-256 comes from Windows CNG (src/platform/windows/sha256.cpp), not
# from OpenSSL: the target only names the system library.
add_library(OpenSSL::Crypto INTERFACE IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES INTERFACE_LINK_LIBRARIES bcrypt)

cv_static_import(CURL::libcurl ${_deps}/lib/libcurl.a)
set_target_properties(CURL::libcurl PROPERTIES INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32;crypt32;bcrypt;secur32;advapi32;iphlpapi;normaliz;wldap32")

cv_static_import(EXPAT::EXPAT ${_deps}/lib/libexpat.a)
set_target_properties(EXPAT::EXPAT PROPERTIES INTERFACE_COMPILE_DEFINITIONS XML_STATIC)

cv_static_import(PkgConfig::RE2 ${_deps}/lib/libre2.a)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES Threads::Threads)

cv_static_import(cv_win_archive ${_deps}/lib/libarchive.a)
set_target_properties(cv_win_archive PROPERTIES INTERFACE_COMPILE_DEFINITIONS LIBARCHIVE_STATIC
  INTERFACE_LINK_LIBRARIES "cv_win_lzma;cv_win_bz2;ZLIB::ZLIB;bcrypt;advapi32")
set(LibArchive_LIBRARIES cv_win_archive)
set(LibArchive_INCLUDE_DIRS ${_deps}/include)

add_library(fmt::fmt INTERFACE IMPORTED GLOBAL)
set_target_properties(fmt::fmt PROPERTIES INTERFACE_COMPILE_DEFINITIONS FMT_HEADER_ONLY
  INTERFACE_INCLUDE_DIRECTORIES ${_headers})
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_headers})

# Boost.URL compiled from its headers, once.
set(_boost_url_src ${CMAKE_BINARY_DIR}/boost_url.cpp)
# (Written only when it changes, so a new configure does not rebuild it.)
file(CONFIGURE OUTPUT ${_boost_url_src} CONTENT "#include <boost/url/src.hpp>\n")
add_library(cv_win_boost_url STATIC ${_boost_url_src})
target_include_directories(cv_win_boost_url SYSTEM PUBLIC ${_headers})
add_library(Boost::url ALIAS cv_win_boost_url)

# cpp-httplib's single header from its source package.
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED GLOBAL)
set_target_properties(PkgConfig::HTTPLIB PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include
  INTERFACE_COMPILE_DEFINITIONS CPPHTTPLIB_ZLIB_SUPPORT INTERFACE_LINK_LIBRARIES "ZLIB::ZLIB;ws2_32")

# The system libraries the platform code calls.
set(CV_WINDOWS_SYSTEM_LIBS advapi32 shell32 ole32 ws2_32 bcrypt kernel32)

# Test programs run under Wine on a Linux build machine.
if(NOT CMAKE_HOST_WIN32)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_SOURCE_DIR}/scripts/wine-run --prefix ${CMAKE_BINARY_DIR}/wine)
endif()
