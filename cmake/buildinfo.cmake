# Run by cpack once it has made the release ZIP: NAME.buildinfo beside it,
# written by scripts/buildinfo.py (whose header says what it holds) from the
# files that made the bytes: the tools (the ZIP's writer among them), and
# every file in the compiler's own folders of headers and libraries (its own
# programs among them), as CMake found them when it tried the compiler; but
# DLLs, which the program, linked statically, never takes. dpkg knows a file
# by its own path, not a link's.
cmake_minimum_required(VERSION 3.25)

set(zip ${CPACK_PACKAGE_FILES})
get_filename_component(staging ${zip} DIRECTORY)
set(exe ${staging}/${CPACK_PACKAGE_FILE_NAME}/console_threads.exe)
if(NOT EXISTS ${exe})
  message(FATAL_ERROR "buildinfo: no ${exe} in cpack's staging folder")
endif()

set(files)
foreach(tool IN LISTS CPACK_BUILDINFO_TOOLS)
  file(REAL_PATH ${tool} tool)
  list(APPEND files ${tool})
endforeach()
foreach(folder IN LISTS CPACK_BUILDINFO_FOLDERS)
  file(GLOB found LIST_DIRECTORIES false ${folder}/*)
  list(FILTER found EXCLUDE REGEX "\\.dll$")
  foreach(file IN LISTS found)
    file(REAL_PATH ${file} file)
    list(APPEND files ${file})
  endforeach()
endforeach()
list(REMOVE_DUPLICATES files)

execute_process(COMMAND ${CPACK_BUILDINFO_WRITER} write
                        ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.buildinfo
                        ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION} ${exe} ${zip} ${files}
                COMMAND_ERROR_IS_FATAL ANY)
