# Cross build for 32-bit Windows with Debian's mingw-w64 (POSIX-thread flavour, so that
# tests can use std::thread; the library itself calls Win32 directly).
#
#   cmake -S . -B build-win -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake -DQUORBEL_BUILD_BENCH=OFF
#
# Programs built this way run under wine; CTest runs them through it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(QUORBEL_MINGW_TRIPLE i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QUORBEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUORBEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUORBEL_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${QUORBEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Every program and the DLL carry the GCC runtime, libstdc++ and winpthread inside, so
# nothing but system DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Boost is used for its headers only, which are the same for every target. Offer
# Debian's /usr/include/boost on its own: the rest of the build machine's /usr/include
# belongs to glibc and must not be seen.
set(QUORBEL_CROSS_BOOST_DIR ${CMAKE_BINARY_DIR}/cross-boost-include)
if(NOT EXISTS ${QUORBEL_CROSS_BOOST_DIR}/boost AND EXISTS /usr/include/boost/version.hpp)
  file(MAKE_DIRECTORY ${QUORBEL_CROSS_BOOST_DIR})
  file(CREATE_LINK /usr/include/boost ${QUORBEL_CROSS_BOOST_DIR}/boost SYMBOLIC)
endif()
set(Boost_INCLUDE_DIR ${QUORBEL_CROSS_BOOST_DIR} CACHE PATH "Boost headers for the cross build")
set(Boost_NO_BOOST_CMAKE ON)

# CTest and test discovery run the programs under wine, in a prefix of the build's
# own unless WINEPREFIX says otherwise (cmake/wine-emulator.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh ${CMAKE_BINARY_DIR}/wineprefix)
