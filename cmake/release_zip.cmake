# The release ZIP's own script, which cpack runs twice.
#
# First, as cpack reads its configuration: the commit and its time, or a stop.
# Both come from git, or, for a build from a source tree without its history,
# from CONSOLE_THREADS_COMMIT and SOURCE_DATE_EPOCH; they are left in the
# environment for what follows, the buildinfo among it (buildinfo.cmake).
#
# Then, once cpack has made the ZIP, before the buildinfo and the checksum are
# written. cpack adds a folder's files in the order that the file system
# happens to list them, and records the owner of each; this writes the ZIP
# again from the same staged files, with Info-ZIP's zip, so that its bytes
# depend on nothing but the files and the commit:
# - the entries sorted by name, whatever order the file system lists them in;
# - no owner, group or extra time fields (-X), no folder entries (-D);
# - each entry's time the commit's, in UTC.
# zip deflates with its own code, so a zlib update does not move its output.
cmake_minimum_required(VERSION 3.25)

function(from_git variable)  # git arguments...: ENV{variable} from git where it is not set
  if(DEFINED ENV{${variable}})
    return()
  endif()
  execute_process(COMMAND git -C ${CPACK_BUILDINFO_SOURCE_DIR} ${ARGN} OUTPUT_VARIABLE value
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE failed)
  if(failed OR value STREQUAL "")
    message(FATAL_ERROR "release: git cannot tell the commit that ${CPACK_BUILDINFO_SOURCE_DIR} "
            "holds, or its time; for a source tree without its history, give the commit in "
            "CONSOLE_THREADS_COMMIT and its time (seconds since 1970) in SOURCE_DATE_EPOCH")
  endif()
  set(ENV{${variable}} "${value}")
endfunction()
from_git(SOURCE_DATE_EPOCH log -1 --format=%ct)
# The commit's whole name, never a tag's, and whether tracked files changed.
from_git(CONSOLE_THREADS_COMMIT describe --always --abbrev=40 --exclude=*
         "--dirty= (with changes not committed)")
if(NOT "$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  message(FATAL_ERROR "release: SOURCE_DATE_EPOCH is '$ENV{SOURCE_DATE_EPOCH}', not seconds")
endif()
if(NOT CPACK_RELEASE_ZIP_COMMAND)
  message(FATAL_ERROR "release ZIP: Info-ZIP's zip writes it; install it (Debian's package zip)")
endif()
if(NOT DEFINED CPACK_PACKAGE_FILES)  # cpack reads its configuration; the ZIP is still to come
  return()
endif()

get_filename_component(staging ${CPACK_PACKAGE_FILES} DIRECTORY)
file(GLOB_RECURSE entries RELATIVE ${staging} ${staging}/${CPACK_PACKAGE_FILE_NAME}/*)
list(SORT entries)
file(REMOVE ${CPACK_PACKAGE_FILES})
set(ENV{TZ} UTC0)  # a ZIP holds local times
execute_process(COMMAND touch -d @$ENV{SOURCE_DATE_EPOCH} ${entries}
                WORKING_DIRECTORY ${staging} COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${CPACK_RELEASE_ZIP_COMMAND} -q -X -D ${CPACK_PACKAGE_FILES} ${entries}
                WORKING_DIRECTORY ${staging} COMMAND_ERROR_IS_FATAL ANY)
