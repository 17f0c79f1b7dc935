# Run by cpack once it has made the release ZIP: NAME.buildinfo beside it,
# written by scripts/buildinfo.py (whose header says what it holds) from the
# tools that made the bytes (the ZIP's writer among them), and the compiler's
# own folders of headers and libraries (its own programs among them), as
# CMake found them when it tried the compiler.
cmake_minimum_required(VERSION 3.25)

get_filename_component(staging ${CPACK_PACKAGE_FILES} DIRECTORY)
set(exe ${staging}/${CPACK_PACKAGE_FILE_NAME}/console_threads.exe)
if(NOT EXISTS ${exe})
  message(FATAL_ERROR "buildinfo: no ${exe} in cpack's staging folder")
endif()
execute_process(COMMAND ${CPACK_BUILDINFO_WRITER} write
                        ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.buildinfo
                        ${CPACK_PACKAGE_NAME} ${CPACK_PACKAGE_VERSION} ${exe} ${CPACK_PACKAGE_FILES}
                        ${CPACK_BUILDINFO_TOOLS} ${CPACK_BUILDINFO_FOLDERS}
                COMMAND_ERROR_IS_FATAL ANY)
