# Cross-compiling for 64-bit Windows with Debian's MinGW-w64 (posix threads),
# against a static OpenSSL installed under $QUORVANE_MINGW_OPENSSL and a
# static libyaml under $QUORVANE_MINGW_YAML.
#
# nlohmann-json is header-only, so Debian's copy serves Windows too; it is
# found under $QUORVANE_MINGW_JSON, a prefix holding only its headers and its
# CMake package files (scripts/package-windows stages it), because Debian's
# own prefix would put /usr/include, and with it glibc's headers, before
# MinGW's.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_STRIP x86_64-w64-mingw32-strip)

set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 $ENV{QUORVANE_MINGW_OPENSSL} $ENV{QUORVANE_MINGW_YAML}
                         $ENV{QUORVANE_MINGW_JSON})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(OPENSSL_USE_STATIC_LIBS TRUE)
# A program that needs MinGW's DLLs at run time exits under Wine with no message.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
