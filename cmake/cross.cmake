# Toolchain for a foreign Debian architecture, used in a root of the target
# release that has Debian's cross compiler and the target's libraries installed
# beside its own (multiarch): -DCMAKE_TOOLCHAIN_FILE=cmake/cross.cmake
# -DQUILLON_CROSS=aarch64-linux-gnu (or arm-linux-gnueabihf). Tests run under
# qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT QUILLON_CROSS)
  message(FATAL_ERROR "cross.cmake: set QUILLON_CROSS to the target's GNU triplet")
endif()
# try_compile projects read this file again: hand them the triplet too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILLON_CROSS)
string(REGEX REPLACE "-.*" "" CMAKE_SYSTEM_PROCESSOR ${QUILLON_CROSS})
set(CMAKE_C_COMPILER ${QUILLON_CROSS}-gcc)
set(CMAKE_CXX_COMPILER ${QUILLON_CROSS}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUILLON_CROSS})
# Only the target's .pc files, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUILLON_CROSS}/pkgconfig:/usr/share/pkgconfig)
if(CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
  set(qemu_name arm)
else()
  set(qemu_name ${CMAKE_SYSTEM_PROCESSOR})
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${qemu_name}-static)
