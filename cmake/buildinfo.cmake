# Run by cpack once it has made the release ZIP. Writes NAME.buildinfo beside
# it, in the spirit of Debian's .buildinfo: the commit and the time that the
# ZIP's entries carry, the Debian release, the exact versions of the Debian
# packages whose files made the bytes (the compiler, its headers and
# libraries, binutils, CMake, and zip, which writes the ZIP) and of every
# package that they depend on, and the SHA-256 of the .exe and of the ZIP. It
# holds no build time, host or path, so the same commit and packages give the
# same buildinfo. scripts/rebuild-release reads it (--read shows how).
cmake_minimum_required(VERSION 3.25)

set(zip ${CPACK_PACKAGE_FILES})
get_filename_component(staging ${zip} DIRECTORY)
set(exe ${staging}/${CPACK_PACKAGE_FILE_NAME}/console_threads.exe)
if(NOT EXISTS ${exe})
  message(FATAL_ERROR "buildinfo: no ${exe} in cpack's staging folder")
endif()

# The files that made the bytes: the tools (the ZIP's writer among them), and
# every file in the compiler's own folders of headers and libraries (its own
# programs among them), as CMake found them when it tried the compiler; but
# DLLs, which the program, linked statically, never takes. dpkg knows a file
# by its own path, not a link's.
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

execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)

# Their packages, and every package that those depend on, in turn: the set
# that a rebuild installs to have the toolchain exactly. A dependency on
# alternatives ("a | b") is left out: any one of them serves, and which one a
# system has is the system's choice, not the toolchain's.
execute_process(COMMAND dpkg-query --search ${files} OUTPUT_VARIABLE owners ERROR_QUIET)
# Its lines: "PACKAGE[:ARCH][, PACKAGE...]: PATH"; the first owner of each.
string(REGEX MATCHALL "(^|\n)[^:, \n]+(:[a-z0-9]+)?: /" owners "${owners}")
list(TRANSFORM owners REPLACE "^\n?([^ ]+): /$" "\\1")
if(NOT owners)
  message(FATAL_ERROR "buildinfo: dpkg knows none of the files that built the release")
endif()
set(pending ${owners})
while(pending)
  list(APPEND tree ${pending})
  execute_process(COMMAND dpkg-query "--showformat=\${Depends},\${Pre-Depends},"
                          --show ${pending} OUTPUT_VARIABLE depends ERROR_QUIET)
  # Its items: "PACKAGE[:any][ (RELATION VERSION)]", or alternatives joined by "|".
  string(REGEX REPLACE " *, *" ";" depends "${depends}")
  list(FILTER depends EXCLUDE REGEX "[|]|^$")
  list(TRANSFORM depends REPLACE "^([^ :]+).*" "\\1")
  list(REMOVE_ITEM depends ${tree})
  set(pending ${depends})
endwhile()
# Each once, installed, of this architecture (not an i386 library of Wine's).
execute_process(COMMAND dpkg-query
  "--showformat=\${db:Status-Abbrev}\${Architecture} \${binary:Package} (= \${Version})\n"
  --show ${tree} OUTPUT_VARIABLE packages ERROR_QUIET)
# Its lines: "ii ARCH PACKAGE (= VERSION)" for an installed package.
string(REGEX MATCHALL "(^|\n)ii +(${architecture}|all) [^\n]+" packages "${packages}")
list(TRANSFORM packages REPLACE "^\n?ii +[^ ]+ " "")
list(REMOVE_DUPLICATES packages)
list(SORT packages)
list(JOIN packages ",\n " packages)

cmake_host_system_information(RESULT os QUERY DISTRIB_ID DISTRIB_VERSION_ID
                              DISTRIB_VERSION_CODENAME)  # from /etc/os-release
list(POP_FRONT os os_ID os_VERSION_ID os_VERSION_CODENAME)
foreach(file exe zip)  # "HASH SIZE NAME", as Debian's checksums give it
  file(SHA256 ${${file}} hash)
  file(SIZE ${${file}} size)
  get_filename_component(name ${${file}} NAME)
  set(${file}_line " ${hash} ${size} ${name}")
endforeach()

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
