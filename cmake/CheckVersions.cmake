# SPDX-License-Identifier: MIT
# cmake -DSOURCE=dir -DVERSION=x.y.z -P CheckVersions.cmake
# The version lives in project() alone; the Debian changelog, the symbols
# file, the binary package's name and the manual page must follow it.
string(REGEX MATCH "^[0-9]+" major "${VERSION}")
set(failed "")

file(STRINGS ${SOURCE}/debian/changelog top LIMIT_COUNT 1)
if(NOT top MATCHES "^pwent \\(${VERSION}\\) ")
  string(APPEND failed "  debian/changelog starts with '${top}', not version ${VERSION}\n")
endif()
file(STRINGS ${SOURCE}/debian/libpwent${major}.symbols soname LIMIT_COUNT 1)
if(NOT soname MATCHES "^libpwent\\.so\\.${major} libpwent${major} ")
  string(APPEND failed "  debian/libpwent${major}.symbols does not name libpwent.so.${major}\n")
endif()
file(READ ${SOURCE}/debian/control control)
if(NOT control MATCHES "\nPackage: libpwent${major}\n")
  string(APPEND failed "  debian/control has no package libpwent${major}\n")
endif()
file(STRINGS ${SOURCE}/man/putpwent.3pwent th REGEX "^\\.TH ")
if(NOT th MATCHES "\"pwent ${VERSION}\"")
  string(APPEND failed "  the manual page's .TH says '${th}', not pwent ${VERSION}\n")
endif()

if(failed)
  message(FATAL_ERROR "Version ${VERSION} is not followed:\n${failed}")
endif()
message(STATUS "version ${VERSION}: changelog, symbols, package name and manual page follow it")
