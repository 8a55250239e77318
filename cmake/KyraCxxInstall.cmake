# SPDX-License-Identifier: LGPL-2.1-or-later
# Install rules of the C++ API, the kyra tool and the documents that come
# with them, by component:
#   dev     libkyra++.a, kyra/kyra.hpp, kyra-pci++.pc
#   tools   the kyra tool, its bash completion
# Included by KyraInstall.cmake after the C library's rules, whose
# pkg-config directory variables it reuses.

install(TARGETS kyra++ ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/kyra/kyra.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kyra COMPONENT dev)
set(kyra_cxx_pc ${CMAKE_CURRENT_BINARY_DIR}/kyra-pci++.pc)
install(CODE "
  set(KYRA_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(KYRA_PC_LIBDIR \"${kyra_pc_LIBDIR}\")
  set(KYRA_PC_INCLUDEDIR \"${kyra_pc_INCLUDEDIR}\")
  set(KYRA_VERSION \"${KYRA_VERSION}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/cmake/kyra-pci++.pc.in\" \"${kyra_cxx_pc}\" @ONLY)
" COMPONENT dev)
install(FILES ${kyra_cxx_pc} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(TARGETS kyra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
install(FILES ${CMAKE_SOURCE_DIR}/tools/kyra.bash-completion
        DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions
        RENAME kyra COMPONENT tools)

# The man pages of every section (4 and 8 among them) are KyraInstall.cmake's.
