# Cross build for 32-bit x86 Windows with the mingw-w64 toolchain.
# Debian names its compilers by thread model; the posix one is needed, as
# GoogleTest uses std::mutex. Other systems ship one compiler under the plain
# name. The program itself uses no thread model's runtime, and links
# statically whatever it does use.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

find_program(CMAKE_C_COMPILER NAMES i686-w64-mingw32-gcc-posix i686-w64-mingw32-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES i686-w64-mingw32-g++-posix i686-w64-mingw32-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES i686-w64-mingw32-windres REQUIRED)
# windres preprocesses with the compiler found above, not with whichever
# i686-w64-mingw32-gcc Debian's alternatives point at: what makes the bytes is
# what the buildinfo names.
set(CMAKE_RC_FLAGS_INIT "--preprocessor=${CMAKE_C_COMPILER} --preprocessor-arg=-E \
--preprocessor-arg=-xc --preprocessor-arg=-DRC_INVOKED")

set(CMAKE_FIND_ROOT_PATH /usr/i686-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests of the built programs run them under Wine.
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
