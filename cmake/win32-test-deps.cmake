# Test dependencies of the Windows cross build. Debian ships GoogleTest as sources and
# no OpenSSL for mingw-w64, so GoogleTest is built here with the same toolchain, and
# the SHA-1 reference the tests compare against is Windows' own (see
# tests/win32/sha1_reference).
set(QUORBEL_GTEST_SOURCE_DIR /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
if(NOT EXISTS ${QUORBEL_GTEST_SOURCE_DIR}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${QUORBEL_GTEST_SOURCE_DIR} (apt-get install googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
# GoogleTest's own Windows primitives, not winpthread's emulation of POSIX threads.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
add_subdirectory(${QUORBEL_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  # Third-party code: its warnings are not this project's to fix.
  target_compile_options(${lib} PRIVATE -w)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# The NIST SHA-1 vectors (python3-cryptography-vectors) are read by the tests through
# wine's view of the build machine's file system; the search is made here because the
# cross build's own searches look below the mingw-w64 root only.
file(GLOB QUORBEL_SHA1_VECTOR_CANDIDATES LIST_DIRECTORIES true
  /usr/lib/python3*/dist-packages/cryptography_vectors/hashes/SHA1)
find_path(QUORBEL_SHA1_VECTOR_DIR SHA1ShortMsg.rsp PATHS ${QUORBEL_SHA1_VECTOR_CANDIDATES}
  NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tests/win32/sha1_reference ${CMAKE_BINARY_DIR}/sha1_reference)

# For every test target below: the POSIX helpers the platform-neutral tests use, a
# 64-bit off_t (as on the POSIX build), and binary mode as the default for open() and
# fopen() without "b", so that test code reading files sees their bytes unchanged.
add_compile_options(-include ${CMAKE_CURRENT_LIST_DIR}/../tests/win32/posix_compat/posix_compat.h)
add_compile_definitions(_FILE_OFFSET_BITS=64)
# Tests that link the module's objects in-process must not see CreateModule and
# DestroyModule declared as imported from quorbel.dll; hosts that load the DLL look
# them up with GetProcAddress and need no declaration of their own.
add_compile_definitions(QUORBEL_BUILDING_LIBRARY)
add_library(quorbel_posix_compat OBJECT ${CMAKE_CURRENT_LIST_DIR}/../tests/win32/posix_compat/binary_mode.cpp)
link_libraries(quorbel_posix_compat)
