# SPDX-License-Identifier: LGPL-2.1-or-later
# Install rules: the library and its headers, the three programs, the load
# scripts, the manual pages, a pkg-config file and a CMake package.
# Nothing is guarded: a part that is missing fails the configuration.
# `cmake --install <build> --prefix <dir>` relocates all of it.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

include(${CMAKE_SOURCE_DIR}/cmake/KyraVersion.cmake)

set(KYRA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KyraPCI)

install(TARGETS KYRA-PCI_LNX ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/lib/libKYRA-PCI_LNX.h
              ${CMAKE_SOURCE_DIR}/include/kyra_ioctl.h
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# pkg-config has no relocation of its own: the file is written at install
# time, with the prefix that install uses.
set(kyra_pc ${CMAKE_CURRENT_BINARY_DIR}/kyra-pci.pc)
foreach(dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(kyra_pc_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(kyra_pc_${dir} "\\\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
install(CODE "
  set(KYRA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KYRA_PC_LIBDIR \"${kyra_pc_LIBDIR}\")
  set(KYRA_PC_INCLUDEDIR \"${kyra_pc_INCLUDEDIR}\")
  set(KYRA_VERSION \"${KYRA_VERSION}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/kyra-pci.pc.in\" \"${kyra_pc}\" @ONLY)
")
install(FILES ${kyra_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The CMake package finds its files relative to itself.
configure_package_config_file(
  ${CMAKE_SOURCE_DIR}/cmake/KyraPCIConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/KyraPCIConfig.cmake
  INSTALL_DESTINATION ${KYRA_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/KyraPCIConfigVersion.cmake
  VERSION ${KYRA_VERSION}
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/KyraPCIConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/KyraPCIConfigVersion.cmake
        DESTINATION ${KYRA_CMAKE_DIR})

install(TARGETS testAdcDacKYRALNX testDSkyraLNX testTMRkyraLNX
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${CMAKE_SOURCE_DIR}/scripts/kyra-load
                 ${CMAKE_SOURCE_DIR}/scripts/kyra-unload
        DESTINATION ${CMAKE_INSTALL_SBINDIR})

# Every page of man/ into its section; the version in its .TH line is the
# package's, whatever the source says.
file(GLOB kyra_man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-9])
foreach(page ${kyra_man_pages})
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" section ${name})
  file(READ ${page} text)
  string(REGEX REPLACE "\"kyra-pci [^\"]*\"" "\"kyra-pci ${KYRA_VERSION}\"" text "${text}")
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/man/${name} "${text}")
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/man/${name}
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()

file(GLOB kyra_examples ${CMAKE_SOURCE_DIR}/examples/*.c ${CMAKE_SOURCE_DIR}/examples/*.cpp
     ${CMAKE_SOURCE_DIR}/examples/CMakeLists.txt)
install(FILES ${kyra_examples}
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/kyra-pci/examples COMPONENT dev)

# The C++ API, the kyra tool and their documents.
include(${CMAKE_SOURCE_DIR}/cmake/KyraCxxInstall.cmake)

# cmake --install --strip strips the programs and the module; the archives
# lose their debug sections (their symbol tables stay for the linker).
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    foreach(lib libKYRA-PCI_LNX.a libkyra++.a)
      execute_process(COMMAND \"${CMAKE_STRIP}\" --strip-debug
        \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/\${lib}\")
    endforeach()
  endif()
")
