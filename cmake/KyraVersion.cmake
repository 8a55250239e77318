# SPDX-License-Identifier: LGPL-2.1-or-later
# One version for everything (the packages, the pkg-config files, the CMake
# package, the DKMS tree): debian/changelog's newest entry, as
# scripts/version prints it.  Sets KYRA_VERSION.
if(NOT KYRA_VERSION)
  execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/version
                  OUTPUT_VARIABLE KYRA_VERSION OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE kyra_version_rc)
  if(NOT kyra_version_rc EQUAL 0 OR NOT KYRA_VERSION)
    message(FATAL_ERROR "scripts/version: no version in debian/changelog")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_SOURCE_DIR}/debian/changelog)
endif()
