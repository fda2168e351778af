# Fails when a source file includes a header from a folder above its own, or
# goes around the platform layer for paths and file-system changes:
# - text becomes a path only through pathFromText and a path becomes text
#   only through pathText (the narrow forms take the ANSI code page on
#   Windows and throw on what it cannot hold);
# - files and folders are created, renamed, copied and removed only through
#   the platform layer (long Windows paths, errors as values).
# Run as `cmake -DSRC=<src folder> -P layering.cmake`.
#
# Each folder lists the folders it may include besides itself; the order of
# the lists is the order of the layers, lowest first.
set(allowed_platform "")
set(allowed_core platform)
set(allowed_state core platform)
set(allowed_game state core platform)
# The transfer engine knows nothing of the service: the package and provider
# downloads (and the owner's) are policies over it.
set(allowed_transfer core platform)
set(allowed_service transfer state core platform)
set(allowed_activation game state core platform)
set(allowed_provider service transfer state core platform)
set(allowed_prepare activation provider service transfer game state core platform)
set(allowed_owner provider service transfer game state core platform)
set(allowed_launcher prepare owner activation provider service transfer game state core platform)
set(allowed_webui launcher prepare owner activation provider service transfer game state core platform)
set(allowed_app webui launcher prepare owner activation provider service transfer game state core platform)

# Text to path and back outside the two functions that do it right.
set(path_text_pattern
    "u8path|(fs|filesystem)::path[ \t]*[({][ \t]*std::(string|string_view|u8string)[^a-z_]|\\.(generic_)?(u8)?string\\(\\)")
set(path_text_owners "^platform/|^core/clean_path\\.")
# Changes to the file system; std::remove is left out (also an algorithm).
set(fs_change_pattern
    "(fs|filesystem)::(remove|remove_all|rename|create_directory|create_directories|copy|copy_file|copy_symlink|create_symlink|create_directory_symlink|create_hard_link|resize_file|permissions)[ \t]*\\(|std::rename[ \t]*\\(|(^|[^a-zA-Z0-9_.>])::(unlink|rmdir|mkdir|rename|remove)[ \t]*\\(")
set(fs_change_owners "^platform/")

file(GLOB_RECURSE sources RELATIVE ${SRC} ${SRC}/*.cpp ${SRC}/*.h)
set(problems "")
foreach(source ${sources})
  # Code lines only: a comment may name what it does not call.
  file(STRINGS ${SRC}/${source} code REGEX "^[ \t]*[^ \t/]")
  foreach(rule path_text fs_change)
    if(source MATCHES "${${rule}_owners}")
      continue()
    endif()
    foreach(line ${code})
      string(REGEX REPLACE "//.*" "" line "${line}")
      if(line MATCHES "${${rule}_pattern}")
        string(STRIP "${line}" line)
        if(rule STREQUAL "path_text")
          string(APPEND problems "  ${source} converts between text and path outside pathFromText/pathText: ${line}\n")
        else()
          string(APPEND problems "  ${source} changes the file system outside src/platform: ${line}\n")
        endif()
      endif()
    endforeach()
  endforeach()
  if(NOT source MATCHES "/")
    continue()  # main.cpp sits above every folder
  endif()
  string(REGEX MATCH "^[^/]+" folder "${source}")
  if(folder STREQUAL "web")
    continue()
  endif()
  if(NOT DEFINED allowed_${folder})
    string(APPEND problems "  ${source}: the folder ${folder} has no place in the layers yet\n")
    continue()
  endif()
  file(STRINGS ${SRC}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"[a-z_]+/")
  foreach(line ${includes})
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" header "${line}")
    string(REGEX MATCH "^[^/]+" target "${header}")
    if(target STREQUAL folder)
      continue()
    endif()
    # The platform layer returns the shared error type and nothing else of core.
    if(folder STREQUAL "platform" AND header STREQUAL "core/error.h")
      continue()
    endif()
    list(FIND allowed_${folder} ${target} found)
    if(found EQUAL -1)
      string(APPEND problems "  ${source} includes ${header}\n")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "These sources reach up or sideways across the layers:\n${problems}")
endif()
list(LENGTH sources count)
message(STATUS "layering: ${count} files include only from their own layer or below")
