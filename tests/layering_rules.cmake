# Plants one line in an otherwise empty source tree and checks that
# layering.cmake refuses or accepts it.
# Run as `cmake -DWORK=<scratch folder> -P layering_rules.cmake`.
set(checker ${CMAKE_CURRENT_LIST_DIR}/layering.cmake)

cmake_minimum_required(VERSION 3.25)
set(failures "")
set(index 0)

# Plants `line` as the only content of `file` and runs the check; `refusal`
# is the text the check must fail with, or "" when it must pass.
function(planted file line refusal)
  math(EXPR n "${index} + 1")
  set(index ${n} PARENT_SCOPE)
  set(root ${WORK}/case${n})
  file(REMOVE_RECURSE ${root})
  file(WRITE ${root}/src/${file} "${line}\n")
  execute_process(COMMAND ${CMAKE_COMMAND} -DSRC=${root}/src -P ${checker}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  file(REMOVE_RECURSE ${root})
  if(refusal STREQUAL "")
    if(NOT rc EQUAL 0)
      set(failures "${failures}  ${file}: `${line}` was refused:\n${out}\n" PARENT_SCOPE)
    endif()
  else()
    string(FIND "${out}" "${refusal}" at)
    if(rc EQUAL 0 OR at EQUAL -1)
      set(failures "${failures}  ${file}: `${line}` was not refused with \"${refusal}\":\n${out}\n" PARENT_SCOPE)
    endif()
  endif()
endfunction()

planted("service/a.cpp" "int answer() { return 42; }" "")
planted("prepare/a.cpp" "  fs::remove_all(p, ec);" "changes the file system outside src/platform")
planted("activation/a.cpp" "  std::filesystem::rename(from, to);" "changes the file system outside src/platform")
planted("game/a.cpp" "  fs::create_directories(dir / \"Mods\");" "changes the file system outside src/platform")
planted("owner/a.cpp" "  fs::copy(from, to, fs::copy_options::recursive);" "changes the file system outside src/platform")
planted("state/a.cpp" "  if (::unlink(p.c_str()) != 0) return;" "changes the file system outside src/platform")
planted("main.cpp" "  fs::remove(lock);" "changes the file system outside src/platform")
planted("platform/posix/a.cpp" "  fs::remove_all(p, ec);" "")
planted("service/a.cpp" "  v.erase(std::remove(v.begin(), v.end(), 0), v.end());" "")
planted("service/a.cpp" "  // fs::remove_all would drop the error here" "")
planted("owner/a.cpp" "  const fs::path p = dir / fs::path(std::string(name));" "converts between text and path")
planted("owner/a.cpp" "  auto p = std::filesystem::u8path(name);" "converts between text and path")
planted("webui/a.cpp" "  const std::string ext = lower(archive.string());" "converts between text and path")
planted("provider/a.cpp" "  auto text = p.filename().u8string();" "converts between text and path")
planted("core/clean_path.cpp" "  return std::filesystem::path(std::string(text));" "")
planted("platform/utf8.cpp" "  return std::filesystem::path(std::string(text));" "")
planted("core/a.cpp" "#include \"app/commands.h\"" "includes app/commands.h")

if(failures)
  message(FATAL_ERROR "The layering check judged these planted lines wrongly:\n${failures}")
endif()
message(STATUS "layering rules: ${index} planted lines judged as expected")
