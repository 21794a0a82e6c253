# Where `make install` puts things, and the one call that installs a program.
# CMAKE_INSTALL_PREFIX (PREFIX in the Makefile) decides every path below; a
# staging root for packages comes from DESTDIR at install time.

include(GNUInstallDirs)

# systemd reads units from <prefix>/lib/systemd/system for /usr and
# /usr/local alike; TARNEX_SYSTEMD_UNITDIR sets another directory. Derived
# at every configure, so a new prefix moves the unit too.
set(TARNEX_SYSTEMD_UNITDIR "" CACHE PATH "Directory of the installed systemd unit (default <prefix>/lib/systemd/system)")
set(TARNEX_UNITDIR "${TARNEX_SYSTEMD_UNITDIR}")
if(NOT TARNEX_UNITDIR)
    set(TARNEX_UNITDIR "${CMAKE_INSTALL_PREFIX}/lib/systemd/system")
endif()

# Installs the program target `name` into the bin directory, with its man
# page packaging/man/<name>.1. One call per program.
function(tarnex_install_program name)
    install(TARGETS ${name} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    set(page ${CMAKE_SOURCE_DIR}/packaging/man/${name}.1)
    if(EXISTS ${page})
        install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    else()
        message(WARNING "${name} has no man page (${page}); it installs without one")
    endif()
endfunction()
