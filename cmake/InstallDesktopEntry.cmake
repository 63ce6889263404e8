# Run by cmake --install: writes the desktop entry with Exec= the installed program (quoted, as
# the Desktop Entry rules allow for any path).
set(prefix "${CMAKE_INSTALL_PREFIX}")
if(NOT IS_ABSOLUTE "${QM_BINDIR}")
  set(QM_BINDIR "${prefix}/${QM_BINDIR}")
endif()
set(QM_INSTALLED_EXEC "\"${QM_BINDIR}/quillmoran\"")
set(out "$ENV{DESTDIR}${prefix}/${QM_DATADIR}/applications/dev.quillmoran.app.desktop")
message(STATUS "Installing: ${out}")
configure_file("${QM_DESKTOP_IN}" "${out}" @ONLY)
