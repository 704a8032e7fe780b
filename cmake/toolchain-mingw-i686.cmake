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

# printf and its family as C99 has them (%zu, %lld), not as the old msvcrt.dll does.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")

# Every program and the DLL carry the GCC runtime, libstdc++ and winpthread inside, so
# nothing but system DLLs has to sit beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Header-only libraries of the build machine, used as they are: Boost (shared_ptr),
# CLI11 and nlohmann/json (the command-line host). They are offered through a
# directory of their own, since the rest of the build machine's /usr/include belongs to
# glibc and must not be seen; CLI11 and nlohmann_json get small CMake packages that
# point there, with Debian's own version files.
set(QUORBEL_CROSS_HEADERS ${CMAKE_BINARY_DIR}/cross-headers)
foreach(dir boost CLI nlohmann)
  if(EXISTS /usr/include/${dir} AND NOT EXISTS ${QUORBEL_CROSS_HEADERS}/include/${dir})
    file(MAKE_DIRECTORY ${QUORBEL_CROSS_HEADERS}/include)
    file(CREATE_LINK /usr/include/${dir} ${QUORBEL_CROSS_HEADERS}/include/${dir} SYMBOLIC)
  endif()
endforeach()
set(Boost_INCLUDE_DIR ${QUORBEL_CROSS_HEADERS}/include CACHE PATH "Boost headers for the cross build")
set(Boost_NO_BOOST_CMAKE ON)
foreach(name IN ITEMS CLI11 nlohmann_json)
  set(target ${name}::${name})
  if(EXISTS /usr/share/cmake/${name}/${name}ConfigVersion.cmake)
    file(COPY /usr/share/cmake/${name}/${name}ConfigVersion.cmake
         DESTINATION ${QUORBEL_CROSS_HEADERS}/${name})
    file(WRITE ${QUORBEL_CROSS_HEADERS}/${name}/${name}Config.cmake
      "if(NOT TARGET ${target})\n"
      "  add_library(${target} INTERFACE IMPORTED)\n"
      "  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES\n"
      "    ${QUORBEL_CROSS_HEADERS}/include)\n"
      "endif()\n")
    set(${name}_DIR ${QUORBEL_CROSS_HEADERS}/${name} CACHE PATH "${name} for the cross build")
  endif()
endforeach()

# CTest and test discovery run the programs under wine, in a prefix of the build's
# own unless WINEPREFIX says otherwise (cmake/wine-emulator.sh).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/wine-emulator.sh ${CMAKE_BINARY_DIR}/wineprefix)
