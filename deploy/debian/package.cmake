# Install rules for the Debian package (CPack's DEB generator), with Debian 12 paths:
#   cmake --build build && (cd build && cpack -G DEB)
# gives build/vandrel_<version>_<arch>.deb. The unit and /etc/vandrel have absolute
# destinations and the unit runs /usr/sbin/vandrel, so a plain `cmake --install` belongs
# under --prefix /usr (into a DESTDIR to look at the tree).
#
# Nothing goes to /etc: the settings files there are made once by postinst from the
# templates in /usr/share/vandrel and are the operator's from then on (no conffiles, so
# no upgrade asks). VANDREL_PACKAGE_VERSION names the package's version (the package
# test builds a second one with cpack -D CPACK_PACKAGE_VERSION=...).
set(deb ${PROJECT_SOURCE_DIR}/deploy/debian)
set(VANDREL_PACKAGE_VERSION 0.1.0 CACHE STRING "The Debian package's version")

# The manual page and the changelog, compressed as Debian wants them.
find_program(GZIP gzip REQUIRED)
set(docs ${CMAKE_CURRENT_BINARY_DIR}/deb-docs)
add_custom_command(
  OUTPUT ${docs}/vandrel.8.gz ${docs}/changelog.gz
  COMMAND ${CMAKE_COMMAND} -E make_directory ${docs}
  COMMAND sh -c "${GZIP} -9n -c \"$1\" >\"$2\"" gz ${deb}/vandrel.8 ${docs}/vandrel.8.gz
  COMMAND sh -c "${GZIP} -9n -c \"$1\" >\"$2\"" gz ${deb}/changelog ${docs}/changelog.gz
  DEPENDS ${deb}/vandrel.8 ${deb}/changelog
  VERBATIM)
add_custom_target(vandrel_deb_docs ALL DEPENDS ${docs}/vandrel.8.gz ${docs}/changelog.gz)

install(TARGETS vandrel RUNTIME DESTINATION sbin)
install(PROGRAMS ${deb}/check-config DESTINATION lib/vandrel)
install(FILES ${deb}/vandrel.service DESTINATION /lib/systemd/system)
install(FILES ${deb}/defaults.env ${deb}/vandrel.env ${deb}/user-map.yaml DESTINATION share/vandrel)
install(FILES ${docs}/vandrel.8.gz DESTINATION share/man/man8)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${deb}/copyright ${docs}/changelog.gz DESTINATION share/doc/vandrel)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/vandrel.conf ${PROJECT_SOURCE_DIR}/deploy/caddy/Caddyfile
        DESTINATION share/doc/vandrel/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VERSION ${VANDREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT "Vandrel maintainers <maintainers@users.noreply.c-seed-6405edb4.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "uploads from a browser into a Jellyfin media library")
set(CPACK_PACKAGE_DESCRIPTION "Users of a Jellyfin media server log in with their Jellyfin name and\npassword, upload files resumably (tus 1.0.0), and each finished upload is filed\ninto that user's folder and the library is rescanned.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; the maintainer scripts need
# useradd and deb-systemd-helper.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, init-system-helpers (>= 1.54~), libimage-exiftool-perl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx | caddy")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb}/postinst ${deb}/prerm ${deb}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
