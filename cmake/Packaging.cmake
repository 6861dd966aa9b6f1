# The install layout and the Debian package.
#   bin/abhost, bin/abtool
#   lib/addressbook/AddressBook.bundle/Contents/{Resources/manifest.json,Linux64/AddressBook.so}
#   share/doc/addressbook-plugin/{README.md,copyright,changelog.gz,examples/*.4dm,
#                                 examples/abtool-sync.service}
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

# The copyright file in Debian's machine-readable format, and the changelog. The package
# is native (its version has no Debian revision), so the changelog is changelog.gz.
set(AB_CHANGELOG ${PROJECT_SOURCE_DIR}/cmake/debian/changelog)
file(STRINGS ${AB_CHANGELOG} ab_changelog_top LIMIT_COUNT 1)
if(NOT ab_changelog_top MATCHES "^${AB_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  string(REGEX MATCH "^[^ ]* [(][^)]*[)]" ab_changelog_head "${ab_changelog_top}")
  message(FATAL_ERROR "cmake/debian/changelog starts with \"${ab_changelog_head}\": "
                      "give version ${PROJECT_VERSION} an entry of its own at its top")
endif()
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/copyright DESTINATION ${AB_DOC_INSTALL_DIR})

# The man pages, written in roff beside their programs, and the changelog, compressed as
# Debian keeps them (gzip -9n: no name or time stamp, so the same input gives the same file).
find_program(AB_GZIP gzip REQUIRED)
set(AB_MAN_PAGES)
set(AB_GZIPPED)
foreach(page tools/abhost/abhost.1 tools/abtool/abtool.1 cmake/debian/changelog)
  get_filename_component(name ${page} NAME)
  set(out ${PROJECT_BINARY_DIR}/gzipped/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/gzipped
    COMMAND ${AB_GZIP} -9 -n -c ${PROJECT_SOURCE_DIR}/${page} > ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/${page} VERBATIM)
  list(APPEND AB_GZIPPED ${out})
  if(name MATCHES "\\.1$")
    list(APPEND AB_MAN_PAGES ${out})
  endif()
endforeach()
add_custom_target(ab_man_pages ALL DEPENDS ${AB_GZIPPED})
install(FILES ${AB_MAN_PAGES} DESTINATION share/man/man1)
install(FILES ${PROJECT_BINARY_DIR}/gzipped/changelog.gz DESTINATION ${AB_DOC_INSTALL_DIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${AB_PACKAGE_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "AddressBook plug-in developers")
set(CPACK_PACKAGE_CONTACT
    "AddressBook plug-in developers <addressbook-plugin@users.noreply.github.com>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Address book plug-in for 4D on Linux, with abhost and abtool")
# The extended description: one line of the control file a line here, each under 80
# characters.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "The AddressBook plug-in bundle gives the methods of a 4D database access to"
  "the user's address book: persons, groups, their values and images, search,"
  "and vCard import and export."
  ""
  "abhost runs 4D methods against the plug-in from the command line. abtool"
  "imports, exports, backs up and checks the address book, and syncs it both"
  "ways with a CardDAV server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# The run-time dependencies (SQLite, ICU, libuuid, the C++ library) from the binaries.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
