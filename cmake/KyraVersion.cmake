# One version for the package, the DKMS source tree and the module: the
# one driver/dkms.conf gives.  Sets KYRA_VERSION.
if(NOT KYRA_VERSION)
  file(STRINGS ${CMAKE_SOURCE_DIR}/driver/dkms.conf kyra_version_line
       REGEX "^PACKAGE_VERSION=")
  string(REGEX REPLACE "^PACKAGE_VERSION=\"?([^\"]*)\"?$" "\\1"
         KYRA_VERSION "${kyra_version_line}")
  if(NOT KYRA_VERSION)
    message(FATAL_ERROR "driver/dkms.conf: no PACKAGE_VERSION")
  endif()
endif()
