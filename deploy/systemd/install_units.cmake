# Runs at install time (install(SCRIPT)): writes the units so that they name the binary and the
# start probe under the prefix in force then, which `cmake --install --prefix` may change, and
# puts them under DESTDIR when that is set. QUORVEL_UNITS_SRC (the templates), QUORVEL_BINDIR,
# QUORVEL_LIBEXECDIR and QUORVEL_DOCDIR (relative to the prefix) are set before it runs.
set(QUORVEL_BIN "${CMAKE_INSTALL_PREFIX}/${QUORVEL_BINDIR}/quorvel")
set(QUORVEL_PROBE "${CMAKE_INSTALL_PREFIX}/${QUORVEL_LIBEXECDIR}/quorvel/quorvel-probe")
set(QUORVEL_DOC "${CMAKE_INSTALL_PREFIX}/${QUORVEL_DOCDIR}/operations.md")
foreach(unit quorvel.service quorvel@.service quorvel.socket quorvel@.socket)
  set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/systemd/system/${unit}")
  message(STATUS "Installing: ${dest}")
  configure_file("${QUORVEL_UNITS_SRC}/${unit}.in" "${dest}" @ONLY)
endforeach()
