# Install rules and the Debian package (`make package`).
#
# cmake --install puts the binary in bin/, the guides in share/doc/sitesrv/, the example site
# in share/sitesrv/example-site/ and the systemd unit in lib/systemd/system/ under the prefix.
# The package installs the same tree under /usr; its maintainer scripts create the user
# sitesrv and a first site in /srv/sitesrv, and leave the service stopped and disabled.
include(GNUInstallDirs)

set(SITESRV_DEPLOY_DIR ${PROJECT_SOURCE_DIR}/deploy)

# The binary keeps its symbols and debug information: the handler-failure log line carries a
# stack trace, and names and lines in it are worth the larger package.
install(TARGETS sitesrv RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}
  FILES_MATCHING PATTERN "*.md")
install(FILES ${SITESRV_DEPLOY_DIR}/nginx/sitesrv.conf DESTINATION ${CMAKE_INSTALL_DOCDIR}/nginx)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/site/
  DESTINATION ${CMAKE_INSTALL_DATADIR}/sitesrv/example-site)

# The unit names the installed binary, whose place is known only at install time: cpack
# installs under /usr into a staging DESTDIR, `cmake --install --prefix P` under P.
install(CODE "
  set(unit_dir \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\")
  file(READ \"${SITESRV_DEPLOY_DIR}/systemd/sitesrv.service.in\" unit)
  set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
  string(REPLACE \"@BINDIR@\" \"\${prefix}/${CMAKE_INSTALL_BINDIR}\" unit \"\${unit}\")
  string(REPLACE \"@DOCDIR@\" \"\${prefix}/${CMAKE_INSTALL_DOCDIR}\" unit \"\${unit}\")
  string(MD5 staging_key \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(staged \"${CMAKE_BINARY_DIR}/unit-staging/\${staging_key}/sitesrv.service\")
  file(WRITE \"\${staged}\" \"\${unit}\")
  file(INSTALL DESTINATION \"\${unit_dir}\" TYPE FILE FILES \"\${staged}\")
")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME sitesrv)
set(CPACK_PACKAGE_VERSION 0.1.0)
set(CPACK_PACKAGE_CONTACT "sitesrv developers <sitesrv@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small, fast HTTP/1.x server for one web site")
set(CPACK_PACKAGE_DESCRIPTION "sitesrv serves one site directory on port 8080: a home page \
rendered from a template, a robots file and a static file tree, all read again on every request.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION httpd)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# postinst creates the system user with adduser, or with useradd where adduser is missing.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser | passwd")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
  ${SITESRV_DEPLOY_DIR}/debian/postinst
  ${SITESRV_DEPLOY_DIR}/debian/prerm
  ${SITESRV_DEPLOY_DIR}/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
set(SITESRV_PACKAGING ON)
