# What `cmake --install` puts under the prefix, and what scripts/package
# makes the Debian package of: the publisher tools, the nginx template
# with run-nginx, the systemd units and logrotate entry of the servers, the
# products file, a man page per tool (help2man, from its --help) and the
# publisher guide (docs/publisher-guide.md) with the privacy text it points to.
include(GNUInstallDirs)

set(VELTRANO_PUBLISHER_TOOLS veltrano-tag veltrano-publish veltrano-serve veltrano-check veltrano-report)
set(VELTRANO_TOOLS_DOCDIR ${CMAKE_INSTALL_DATADIR}/doc/veltrano-tools)

install(TARGETS ${VELTRANO_PUBLISHER_TOOLS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES nginx/veltrano.conf.template DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrano)
install(PROGRAMS nginx/run-nginx DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrano)
# The server side as services (disabled), their logs' rotation and settings,
# and the products file the tools were built from. scripts/package moves them
# where Debian wants them: /lib/systemd/system, /etc/logrotate.d,
# /etc/default and /etc/veltrano/products.txt (which the tools read).
install(FILES packaging/veltrano-serve.service packaging/veltrano-nginx.service
        DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrano/systemd)
install(FILES packaging/veltrano-tools.logrotate DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrano/logrotate
        RENAME veltrano-tools)
install(FILES packaging/veltrano-serve.default DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrano/default
        RENAME veltrano-serve)
install(FILES packaging/veltrano-nginx.default DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrano/default
        RENAME veltrano-nginx)
install(FILES ${veltrano_products_file} DESTINATION ${CMAKE_INSTALL_DATADIR}/veltrano RENAME products.txt)

# The publisher guide is installed as it stands in docs/.
install(FILES ${PROJECT_SOURCE_DIR}/docs/publisher-guide.md ${PROJECT_SOURCE_DIR}/docs/privacy-notice.md packaging/copyright
        DESTINATION ${VELTRANO_TOOLS_DOCDIR})

# One man page per tool, made from its --help (whose "Usage:" lines become
# the SYNOPSIS) and --version, and compressed as Debian wants them.
find_program(VELTRANO_HELP2MAN help2man)
find_program(VELTRANO_GZIP gzip)
if(NOT VELTRANO_HELP2MAN OR NOT VELTRANO_GZIP)
  message(WARNING "help2man or gzip not found: the publisher tools get no man pages (scripts/install-deps installs them)")
  return()
endif()
set(veltrano-tag_summary "tag copies of the Veltrano Installer for partners")
set(veltrano-publish_summary "describe and publish a product's installer file for the Veltrano Installer")
set(veltrano-serve_summary "serve a published folder to Veltrano Installers")
set(veltrano-check_summary "check every download server of a product as the Veltrano Installer would use it")
set(veltrano-report_summary "count installs per partner from the distribution servers' access logs")
set(man_pages)
foreach(tool ${VELTRANO_PUBLISHER_TOOLS})
  set(page ${CMAKE_CURRENT_BINARY_DIR}/man/${tool}.1)
  add_custom_command(
    OUTPUT ${page}.gz
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/man
    COMMAND ${VELTRANO_HELP2MAN} --no-info "--name=${${tool}_summary}"
            --output=${page} $<TARGET_FILE:${tool}>
    COMMAND ${VELTRANO_GZIP} -9nf ${page}
    DEPENDS ${tool}
    COMMENT "Man page of ${tool}"
    VERBATIM)
  list(APPEND man_pages ${page}.gz)
endforeach()
add_custom_target(veltrano-man-pages ALL DEPENDS ${man_pages})
install(FILES ${man_pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
