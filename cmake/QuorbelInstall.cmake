# Installation: the library, the public headers, the host helper (a static library),
# the quorbel program, a CMake package (find_package(Quorbel) gives the imported
# targets Quorbel::quorbel and Quorbel::host) and pkg-config files (quorbel.pc,
# quorbel-host.pc). The package files find the tree relative to themselves, so an
# installed tree can be moved, or installed with `cmake --install --prefix`.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT TARGET quorbel)
  message(STATUS "libquorbel is not part of this build: no install rules")
  return()
endif()

install(TARGETS quorbel
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/quorbel ${QUORBEL_GENERATED_INCLUDE_DIR}/quorbel
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(TARGETS quorbel_host ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
if(TARGET quorbel_cli)
  install(TARGETS quorbel_cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

set(_quorbel_package_dir ${CMAKE_BINARY_DIR}/package)
set(QUORBEL_CMAKE_INSTALL_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quorbel)

# CMake package. The library's file names are known only at generation time. A DLL
# lives with the programs and is linked through its import library.
# QUORBEL_RUNTIME_FILE is the file a host loads at run time: the DLL, or on Linux the
# SONAME link (libquorbel.so.0), the name the loader looks for.
if(WIN32)
  set(QUORBEL_RUNTIME_DIR ${CMAKE_INSTALL_BINDIR})
  set(QUORBEL_RUNTIME_FILE "$<TARGET_FILE_NAME:quorbel>")
  set(QUORBEL_IMPORTED_LINK_PROPERTY
    "IMPORTED_IMPLIB \"\${_quorbel_prefix}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_LINKER_FILE_NAME:quorbel>\"")
else()
  set(QUORBEL_RUNTIME_DIR ${CMAKE_INSTALL_LIBDIR})
  set(QUORBEL_RUNTIME_FILE "$<TARGET_SONAME_FILE_NAME:quorbel>")
  set(QUORBEL_IMPORTED_LINK_PROPERTY "IMPORTED_SONAME \"$<TARGET_SONAME_FILE_NAME:quorbel>\"")
endif()
file(RELATIVE_PATH QUORBEL_CONFIG_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${QUORBEL_CMAKE_INSTALL_DIR} ${CMAKE_INSTALL_PREFIX})
configure_file(${CMAKE_CURRENT_LIST_DIR}/QuorbelConfig.cmake.in
  ${_quorbel_package_dir}/QuorbelConfig.cmake.in @ONLY)
file(GENERATE
  OUTPUT ${_quorbel_package_dir}/QuorbelConfig.cmake
  INPUT ${_quorbel_package_dir}/QuorbelConfig.cmake.in)
write_basic_package_version_file(${_quorbel_package_dir}/QuorbelConfigVersion.cmake
  VERSION ${PROJECT_VERSION}
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${_quorbel_package_dir}/QuorbelConfig.cmake
  ${_quorbel_package_dir}/QuorbelConfigVersion.cmake
  DESTINATION ${QUORBEL_CMAKE_INSTALL_DIR})

# pkg-config file. Boost's headers are part of the contract (shared_ptr); they need a
# flag only when they are not in a directory the compiler searches anyway.
file(RELATIVE_PATH QUORBEL_PC_TO_PREFIX
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QUORBEL_PC_TO_PREFIX "${QUORBEL_PC_TO_PREFIX}")
set(QUORBEL_PC_BOOST_CFLAGS "")
foreach(_dir IN LISTS Boost_INCLUDE_DIRS)
  if(NOT _dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES AND NOT _dir STREQUAL "/usr/include")
    string(APPEND QUORBEL_PC_BOOST_CFLAGS " -I${_dir}")
  endif()
endforeach()
# The host helper needs the loader's library (-ldl where it is separate) and threads.
set(QUORBEL_PC_HOST_LIBS "")
foreach(_lib IN LISTS CMAKE_DL_LIBS)
  string(APPEND QUORBEL_PC_HOST_LIBS " -l${_lib}")
endforeach()
if(CMAKE_THREAD_LIBS_INIT)
  string(APPEND QUORBEL_PC_HOST_LIBS " ${CMAKE_THREAD_LIBS_INIT}")
elseif(NOT WIN32)
  string(APPEND QUORBEL_PC_HOST_LIBS " -pthread")
endif()
foreach(_pc quorbel quorbel-host)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${_pc}.pc.in ${_quorbel_package_dir}/${_pc}.pc.in @ONLY)
  file(GENERATE
    OUTPUT ${_quorbel_package_dir}/${_pc}.pc
    INPUT ${_quorbel_package_dir}/${_pc}.pc.in)
  install(FILES ${_quorbel_package_dir}/${_pc}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
