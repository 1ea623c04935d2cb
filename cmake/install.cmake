# SPDX-License-Identifier: Apache-2.0
# Installation, as a C or C++ user on Linux expects it, at GNUInstallDirs paths:
#   lib/libtarvex.so (+ its SONAME links), or lib/libtarvex.a with TARVEX_STATIC,
#   and, on a host with the stand-in log, lib/libtarvex_log.so
#   include/tarvex/*.h                 the public headers (include/tarvex/ of the tree)
#   lib/cmake/tarvex/                  find_package(tarvex CONFIG) -> tarvex::tarvex
#   lib/pkgconfig/tarvex.pc            pkg-config --cflags --libs tarvex
# `cmake --install <dir> --prefix <p>` works for any <p>, not only the
# CMAKE_INSTALL_PREFIX chosen at configure time: the CMake package is
# relocatable, and tarvex.pc is written for <p> at install time.
include(CMakePackageConfigHelpers)

set(TARVEX_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/tarvex"
    CACHE STRING "Where the CMake package files go, relative to the prefix")

set(tarvex_install_targets tarvex)
if(TARGET tarvex_log)
  # The host log stand-in is installed beside libtarvex.so; $ORIGIN lets the
  # library find it there whatever the prefix, without LD_LIBRARY_PATH.
  list(APPEND tarvex_install_targets tarvex_log)
  if(NOT TARVEX_STATIC)
    set_target_properties(tarvex PROPERTIES INSTALL_RPATH "$ORIGIN")
  endif()
elseif(TARVEX_SYSTEM_LIBLOG)
  # Debian keeps the platform's libraries in a directory of their own.
  set_target_properties(tarvex PROPERTIES INSTALL_RPATH "${TARVEX_LIBLOG_DIR}")
endif()

install(TARGETS ${tarvex_install_targets}
  EXPORT tarvexTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")

install(FILES ${TARVEX_PUBLIC_HEADERS}
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tarvex")
if(TARGET tarvex_log)
  # Lets a daemon on a host send the log lines to a sink of its own.
  install(FILES "${TARVEX_HOST_LOG_INCLUDE}/host_log.h" DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/tarvex")
endif()

# CMake package. The exported tarvex::tarvex carries the include directory;
# the shared library finds the log library (tarvex::tarvex_log on a host, the
# system's liblog on Android or with TARVEX_SYSTEM_LIBLOG) by itself, and a
# static one brings it and Threads::Threads, which tarvexConfig.cmake looks up
# again, to the daemon's link.
install(EXPORT tarvexTargets
  NAMESPACE tarvex::
  FILE tarvexTargets.cmake
  DESTINATION "${TARVEX_INSTALL_CMAKEDIR}")
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/tarvexConfig.cmake.in"
  "${CMAKE_CURRENT_BINARY_DIR}/tarvexConfig.cmake"
  INSTALL_DESTINATION "${TARVEX_INSTALL_CMAKEDIR}")
# The SONAME stays libtarvex.so.0 throughout 0.x, so any 0.y satisfies 0.x.
write_basic_package_version_file(
  "${CMAKE_CURRENT_BINARY_DIR}/tarvexConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
  "${CMAKE_CURRENT_BINARY_DIR}/tarvexConfig.cmake"
  "${CMAKE_CURRENT_BINARY_DIR}/tarvexConfigVersion.cmake"
  DESTINATION "${TARVEX_INSTALL_CMAKEDIR}")

# pkg-config file, written at install time with the prefix installed to
# (`cmake --install <dir> --prefix <p>` gives <p>), so that its libdir, and
# the run path a daemon takes from it, is a clean absolute path. The shared
# library needs nothing more on a daemon's link line (Libs.private); a static
# one brings the log and thread libraries in Libs.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(TARVEX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
else()
  set(TARVEX_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
endif()
if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(TARVEX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
else()
  set(TARVEX_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(TARGET tarvex_log)
  set(TARVEX_PC_LOG_LIB "-ltarvex_log")
elseif(TARVEX_SYSTEM_LIBLOG)
  set(TARVEX_PC_LOG_LIB "-L${TARVEX_LIBLOG_DIR} -Wl,-rpath,${TARVEX_LIBLOG_DIR} -llog")
else()
  set(TARVEX_PC_LOG_LIB "-llog")
endif()
if(TARVEX_STATIC)
  set(TARVEX_PC_LIBS "-L\${libdir} -ltarvex ${TARVEX_PC_LOG_LIB} -pthread")
  set(TARVEX_PC_LIBS_PRIVATE "")
else()
  set(TARVEX_PC_LIBS "-L\${libdir} -ltarvex")
  set(TARVEX_PC_LIBS_PRIVATE "${TARVEX_PC_LOG_LIB} -pthread")
endif()
# The prefix stays a placeholder until install time.
set(TARVEX_PC_PREFIX "@TARVEX_PC_PREFIX@")
configure_file("${CMAKE_CURRENT_LIST_DIR}/tarvex.pc.in" "${CMAKE_CURRENT_BINARY_DIR}/tarvex.pc.in"
               @ONLY)
install(CODE "
  set(TARVEX_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  configure_file(\"${CMAKE_CURRENT_BINARY_DIR}/tarvex.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/tarvex.pc\" @ONLY)")
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/tarvex.pc"
  DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
