# SPDX-License-Identifier: MIT
# join_paths(VAR BASE PATH): PATH where it is absolute, else BASE/PATH.
# GNUInstallDirs' directories may be either; a pkg-config file needs one
# path, not "${prefix}//usr/lib64".
function(join_paths var base path)
  if(IS_ABSOLUTE "${path}")
    set(${var} "${path}" PARENT_SCOPE)
  else()
    set(${var} "${base}/${path}" PARENT_SCOPE)
  endif()
endfunction()
