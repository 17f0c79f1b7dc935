# Run by cpack once it has made the release ZIP. Writes NAME.buildinfo beside
# it, in the spirit of Debian's .buildinfo: the commit and the time that the
# ZIP's entries carry, the Debian release, the exact versions of the Debian
# packages whose files made the bytes (the compiler, its headers and
# libraries, binutils, CMake, and zip, which writes the ZIP), and the
# SHA-256 of the .exe and of the ZIP. It holds no build time, host or path, so
# the same commit and packages give the same buildinfo.
cmake_minimum_required(VERSION 3.25)

function(run out)  # command...: its output, stripped; empty where it fails
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE output OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_QUIET RESULT_VARIABLE failed)
  if(failed)
    set(output "")
  endif()
  set(${out} "${output}" PARENT_SCOPE)
endfunction()

function(file_line out path)  # "HASH SIZE NAME" for a file, as Debian's checksums give it
  file(SHA256 ${path} hash)
  file(SIZE ${path} size)
  get_filename_component(name ${path} NAME)
  set(${out} " ${hash} ${size} ${name}" PARENT_SCOPE)
endfunction()

set(zip ${CPACK_PACKAGE_FILES})
get_filename_component(exe ${zip} DIRECTORY)
set(exe ${exe}/${CPACK_PACKAGE_FILE_NAME}/console_threads.exe)
if(NOT EXISTS ${exe})
  message(FATAL_ERROR "buildinfo: no ${exe} in cpack's staging folder")
endif()

# The files that made the bytes: the tools (the ZIP's writer among them), and
# every file in the compiler's own folders of headers and libraries (its own
# programs among them), as CMake found them when it tried the compiler; but
# DLLs, which the program, linked statically, never takes.
set(files ${CPACK_BUILDINFO_TOOLS})
foreach(folder IN LISTS CPACK_BUILDINFO_FOLDERS)
  file(GLOB found LIST_DIRECTORIES false ${folder}/*)
  list(FILTER found EXCLUDE REGEX "\\.dll$")
  list(APPEND files ${found})
endforeach()
set(real_files)
foreach(path IN LISTS files)  # dpkg knows a file by its own path, not a link's
  file(REAL_PATH ${path} path)
  list(APPEND real_files ${path})
endforeach()
list(REMOVE_DUPLICATES real_files)

# Their packages, each once, with the version installed.
set(owners)
execute_process(COMMAND dpkg-query --search ${real_files} OUTPUT_VARIABLE lines ERROR_QUIET)
string(REPLACE "\n" ";" lines "${lines}")
foreach(line IN LISTS lines)  # "package[:architecture]: path"
  if(line MATCHES "^([^:, ]+(:[a-z0-9]+)?): /")
    list(APPEND owners ${CMAKE_MATCH_1})
  endif()
endforeach()
if(NOT owners)
  message(FATAL_ERROR "buildinfo: dpkg knows none of the files that built the release")
endif()
list(REMOVE_DUPLICATES owners)
run(packages dpkg-query "--showformat=\${binary:Package} (= \${Version})\n" --show ${owners})
string(REPLACE "\n" ";" packages "${packages}")
list(SORT packages)
list(JOIN packages ",\n " packages)

cmake_host_system_information(RESULT os QUERY DISTRIB_ID DISTRIB_VERSION_ID
                              DISTRIB_VERSION_CODENAME)  # from /etc/os-release
list(POP_FRONT os os_ID os_VERSION_ID os_VERSION_CODENAME)
run(architecture dpkg --print-architecture)
file_line(exe_line ${exe})
file_line(zip_line ${zip})

file(WRITE ${CPACK_PACKAGE_DIRECTORY}/${CPACK_PACKAGE_FILE_NAME}.buildinfo
"Format: 1.0
Source: ${CPACK_PACKAGE_NAME}
Version: ${CPACK_PACKAGE_VERSION}
Commit: $ENV{CONSOLE_THREADS_COMMIT}
Source-Date-Epoch: $ENV{SOURCE_DATE_EPOCH}
Build-Distribution: ${os_ID} ${os_VERSION_ID} (${os_VERSION_CODENAME})
Build-Architecture: ${architecture}
Installed-Build-Depends:
 ${packages}
Checksums-Sha256:
${exe_line}
${zip_line}
")
