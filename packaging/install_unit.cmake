# Run by `cmake --install`: writes the service unit with the daemon's path under the prefix of this
# install (a `--prefix` given now counts), below DESTDIR when one is set.
# In: QV_UNIT_SOURCE (the unit's template), QV_SBINDIR and QV_UNIT_DIR (relative to the prefix, or absolute).
foreach(dir IN ITEMS QV_SBINDIR QV_UNIT_DIR)
  if(IS_ABSOLUTE "${${dir}}")
    set(${dir}_FULL "${${dir}}")
  else()
    set(${dir}_FULL "${CMAKE_INSTALL_PREFIX}/${${dir}}")
  endif()
endforeach()
set(CMAKE_INSTALL_FULL_SBINDIR "${QV_SBINDIR_FULL}")
set(unit "$ENV{DESTDIR}${QV_UNIT_DIR_FULL}/quorvanetd.service")
message(STATUS "Installing: ${unit}")
configure_file("${QV_UNIT_SOURCE}" "${unit}" @ONLY)
