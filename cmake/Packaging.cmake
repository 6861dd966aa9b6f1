# The install layout and the Debian package.
#   bin/abhost, bin/abtool
#   lib/addressbook/AddressBook.bundle/Contents/{Resources/manifest.json,Linux64/AddressBook.so}
#   share/doc/addressbook-plugin/{README.md,examples/*.4dm,examples/abtool-sync.service}
#   share/man/man1/{abhost,abtool}.1.gz
# abhost finds the installed bundle at ../lib/addressbook beside its bin folder.
set(AB_PACKAGE_NAME addressbook-plugin)
set(AB_BUNDLE_INSTALL_DIR lib/addressbook/AddressBook.bundle)
set(AB_DOC_INSTALL_DIR share/doc/${AB_PACKAGE_NAME})

install(TARGETS abhost abtool RUNTIME DESTINATION bin)
install(TARGETS AddressBook LIBRARY DESTINATION ${AB_BUNDLE_INSTALL_DIR}/Contents/Linux64)
install(FILES ${PROJECT_SOURCE_DIR}/4DPlugin/manifest.json
        DESTINATION ${AB_BUNDLE_INSTALL_DIR}/Contents/Resources)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${AB_DOC_INSTALL_DIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${AB_DOC_INSTALL_DIR}/examples
        FILES_MATCHING PATTERN "*.4dm" PATTERN "*.service")

# The man pages, written in roff beside their programs, compressed as Debian keeps them.
find_program(AB_GZIP gzip REQUIRED)
set(AB_MAN_PAGES)
foreach(page tools/abhost/abhost.1 tools/abtool/abtool.1)
  get_filename_component(name ${page} NAME)
  set(out ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${AB_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/${page} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${page} VERBATIM)
  list(APPEND AB_MAN_PAGES ${out})
endforeach()
add_custom_target(ab_man_pages ALL DEPENDS ${AB_MAN_PAGES})
install(FILES ${AB_MAN_PAGES} DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AB_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "AddressBook plug-in developers")
set(CPACK_PACKAGE_CONTACT "AddressBook plug-in developers <addressbook-plugin@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Address book plug-in for 4D on Linux, with abhost and abtool")
set(CPACK_PACKAGE_DESCRIPTION
    "The AddressBook plug-in bundle for 4D, abhost (runs 4D methods against the plug-in) and abtool (imports, exports, backs up and checks the address book).")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The run-time dependencies (SQLite, ICU, libuuid, the C++ library) from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
