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

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/../tests/win32/sha1_reference ${CMAKE_BINARY_DIR}/sha1_reference)

# The POSIX helpers the platform-neutral tests use, for every test target below.
add_compile_options(-include ${CMAKE_CURRENT_LIST_DIR}/../tests/win32/posix_compat/posix_compat.h)
