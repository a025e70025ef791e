# What `cmake --install` puts in place, and the Debian package made of it
# (`cpack -G DEB` in the build folder, or scripts/package).

set(LODESTRUM_APP_ID org.quarrendale.Lodestrum)

if(TARGET lodestrum)
  install(TARGETS lodestrum RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES data/${LODESTRUM_APP_ID}.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES data/${LODESTRUM_APP_ID}.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
  install(DIRECTORY data/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
  install(FILES data/${LODESTRUM_APP_ID}.mime.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/mime/packages
          RENAME ${LODESTRUM_APP_ID}.xml)
endif()
install(FILES data/Lodestrum.rtf DESTINATION ${CMAKE_INSTALL_DATADIR}/lodestrum)
# udev reads <prefix>/lib, never a multiarch libdir.
install(FILES contrib/udev/60-lodestrum-link.rules contrib/udev/70-lodestrum-uaccess.rules
        DESTINATION lib/udev/rules.d)

# Man pages, compressed the way Debian ships them.
set(_man_pages lodestrum-cli.1 lodestrum-vcalc.1)
if(TARGET lodestrum)
  list(APPEND _man_pages lodestrum.1)
endif()
find_program(LODESTRUM_GZIP gzip)
set(_man_outputs)
foreach(_page ${_man_pages})
  set(_source ${PROJECT_SOURCE_DIR}/docs/man/${_page})
  if(LODESTRUM_GZIP)
    set(_out ${CMAKE_BINARY_DIR}/man/${_page}.gz)
    add_custom_command(OUTPUT ${_out}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/man
      COMMAND ${LODESTRUM_GZIP} -9n -c ${_source} > ${_out}
      DEPENDS ${_source} VERBATIM)
    list(APPEND _man_outputs ${_out})
    install(FILES ${_out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  else()
    install(FILES ${_source} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endif()
endforeach()
if(_man_outputs)
  add_custom_target(lodestrum_man ALL DEPENDS ${_man_outputs})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME lodestrum)
set(CPACK_PACKAGE_VENDOR Quarrendale)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Quarrendale <lodestrum@quarrendale.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "link program for TI graphing calculators")
set(CPACK_PACKAGE_DESCRIPTION
    "Lodestrum sends calculator files to a TI-82, TI-83, TI-83 Plus, TI-85, TI-86,\n"
    "TI-89, TI-92 Plus or TI-92 and receives variables, backups, groups and screen\n"
    "captures from it, through a link cable on a parallel or serial port or a\n"
    "USB-serial adapter, or through a virtual cable to an emulator. The package\n"
    "holds the window (lodestrum), the command-line tool (lodestrum-cli), a\n"
    "simulated calculator (lodestrum-vcalc) and udev rules that give the user at\n"
    "the seat access to the cable's ports.")
string(REPLACE ";" "" CPACK_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://lodestrum.quarrendale.org/)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/scripts/package-control/postinst
    ${PROJECT_SOURCE_DIR}/scripts/package-control/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
