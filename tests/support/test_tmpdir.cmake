cmake_policy(VERSION 3.24)
# The temporary folder of a ctest run, TMPDIR of every test process
# (tests/CMakeLists.txt):
#   cmake -DFOLDER=<folder> -DMODE=setup -P test_tmpdir.cmake
#     makes the folder empty before the tests run;
#   cmake -DFOLDER=<folder> -DMODE=check -P test_tmpdir.cmake
#     after them: fails, naming each entry, when a test left anything there,
#     and removes what it found;
#   cmake -DROOT=<checkout> -DSOURCES=<folder>,... -DMODE=sources -P test_tmpdir.cmake
#     fails, naming file and line, when a source under the folders names
#     /tmp itself and so writes past TMPDIR.
if(MODE STREQUAL "setup")
  file(REMOVE_RECURSE "${FOLDER}")
  file(MAKE_DIRECTORY "${FOLDER}")
elseif(MODE STREQUAL "check")
  file(GLOB left RELATIVE "${FOLDER}" LIST_DIRECTORIES true "${FOLDER}/*" "${FOLDER}/.*")
  file(REMOVE_RECURSE "${FOLDER}")
  if(left)
    list(JOIN left "\n  " names)
    message(FATAL_ERROR "tests left these in the temporary folder ${FOLDER} (write under "
                        "quorvel::testing::scratch_path, support/scratch.h):\n  ${names}")
  endif()
  message(STATUS "temporary folder left empty")
elseif(MODE STREQUAL "sources")
  set(found "")
  string(REPLACE "," ";" folders "${SOURCES}")
  foreach(folder ${folders})
    file(GLOB_RECURSE files "${ROOT}/${folder}/*.cpp" "${ROOT}/${folder}/*.h" "${ROOT}/${folder}/*.py"
         "${ROOT}/${folder}/*.sh" "${ROOT}/${folder}/*.cmake")
    foreach(path ${files})
      file(STRINGS "${path}" lines REGEX "[\"']/tmp[/\"']")
      foreach(line ${lines})
        string(STRIP "${line}" line)
        list(APPEND found "${path}: ${line}")
      endforeach()
    endforeach()
  endforeach()
  if(found)
    list(JOIN found "\n  " names)
    message(FATAL_ERROR "test sources name /tmp; use quorvel::testing::scratch_path or TMPDIR:\n  ${names}")
  endif()
  message(STATUS "no test source names /tmp")
else()
  message(FATAL_ERROR "test_tmpdir.cmake: MODE must be setup, check or sources")
endif()
