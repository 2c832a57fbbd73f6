# Install rules for the Debian package (CPack's DEB generator), with Debian 12 paths:
#   cmake --build build && (cd build && cpack -G DEB)
# gives build/vandrel_<version>_<arch>.deb. The unit and /etc/vandrel have absolute
# destinations and the unit runs /usr/sbin/vandrel, so a plain `cmake --install` belongs
# under --prefix /usr (into a DESTDIR to look at the tree).
set(deb ${PROJECT_SOURCE_DIR}/deploy/debian)

install(TARGETS vandrel RUNTIME DESTINATION sbin)
install(PROGRAMS ${deb}/check-config DESTINATION lib/vandrel)
install(FILES ${deb}/vandrel.service DESTINATION /lib/systemd/system)
install(FILES ${deb}/vandrel.env ${deb}/user-map.yaml DESTINATION /etc/vandrel)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION share/doc/vandrel)
install(FILES ${PROJECT_SOURCE_DIR}/deploy/nginx/vandrel.conf ${PROJECT_SOURCE_DIR}/deploy/caddy/Caddyfile
        DESTINATION share/doc/vandrel/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vandrel)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "Vandrel maintainers <root@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "uploads from a browser into a Jellyfin media library")
set(CPACK_PACKAGE_DESCRIPTION "Users of a Jellyfin media server log in with their Jellyfin name and\npassword, upload files resumably (tus 1.0.0), and each finished upload is filed\ninto that user's folder and the library is rescanned.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries' packages come from dpkg-shlibdeps; the maintainer scripts need useradd.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "passwd, libimage-exiftool-perl")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "nginx | caddy")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${deb}/conffiles ${deb}/postinst ${deb}/prerm ${deb}/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION TRUE)
include(CPack)
