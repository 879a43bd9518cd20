# The Debian package of the release build (scripts/package): ov-cli(1) made from its scdoc
# source, a machine-readable copyright file that names every library linked in statically with
# the Debian version it came from, the changelog, and CPack's DEB generator over the same
# install rules, so the package is made from the build tree that was built and tested.
if(OV_SYSTEM_LIBS)
  message(FATAL_ERROR "The package holds the statically linked program; configure it without "
                      "OV_SYSTEM_LIBS")
endif()
find_program(OV_SCDOC scdoc REQUIRED)
find_program(OV_GZIP gzip REQUIRED)
find_program(OV_DPKG_QUERY dpkg-query REQUIRED)

set(OV_PACKAGE_MAINTAINER "ov-cli maintainers <ov-cli@orvanta.example>" CACHE STRING
    "Maintainer of the Debian package: name and address")
set(package_dir ${CMAKE_BINARY_DIR}/package)
file(MAKE_DIRECTORY ${package_dir})

# The changelog's newest entry must be this version: a version raised without a word on what
# changed is caught here, not by the package's users.
set(changelog_source ${CMAKE_SOURCE_DIR}/packaging/changelog)
file(STRINGS ${changelog_source} changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^ov-cli \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog begins with \"${changelog_head}\"; its newest entry "
                      "must be for version ${PROJECT_VERSION}")
endif()

# The Debian version of a package the build took a static library from.
function(ov_debian_version package out)
  execute_process(COMMAND ${OV_DPKG_QUERY} -W -f=\${Version} ${package}
                  OUTPUT_VARIABLE version RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0 OR version STREQUAL "")
    message(FATAL_ERROR "${package} is not installed; its version goes into the copyright file")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

string(REGEX MATCH "^[0-9]+" OV_GCC_MAJOR "${CMAKE_CXX_COMPILER_VERSION}")
set(OV_GCC_PACKAGE libstdc++-${OV_GCC_MAJOR}-dev)
ov_debian_version(libssl-dev OV_OPENSSL_PACKAGE_VERSION)
ov_debian_version(libnghttp2-dev OV_NGHTTP2_PACKAGE_VERSION)
ov_debian_version(libutf8proc-dev OV_UTF8PROC_PACKAGE_VERSION)
ov_debian_version(${OV_GCC_PACKAGE} OV_GCC_PACKAGE_VERSION)

# curl's own notice, from the source the library is built from, as a copyright-file paragraph:
# each line indented by one space, an empty line written as " .".
file(READ ${curl_source}/COPYING curl_license)
string(STRIP "${curl_license}" curl_license)
string(REPLACE "\n" "\n " curl_license " ${curl_license}")
string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" curl_license "${curl_license}")
string(REGEX REPLACE "\n [ \t]*\n" "\n .\n" OV_CURL_LICENSE_TEXT "${curl_license}")
configure_file(${CMAKE_SOURCE_DIR}/packaging/copyright.in ${package_dir}/copyright @ONLY)

# Compressed without a name or time stamp, so the same sources give the same files. scdoc
# dates the page from SOURCE_DATE_EPOCH when it is set (scripts/package sets the commit's time).
add_custom_command(
  OUTPUT ${package_dir}/ov-cli.1.gz
  COMMAND ${OV_SCDOC} < ${CMAKE_SOURCE_DIR}/docs/ov-cli.1.scd > ${package_dir}/ov-cli.1
  COMMAND ${OV_GZIP} -9nf ${package_dir}/ov-cli.1
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/ov-cli.1.scd
  COMMENT "Making the manual page ov-cli(1)"
  VERBATIM)
add_custom_command(
  OUTPUT ${package_dir}/ov-sandbox.1.gz
  COMMAND ${OV_SCDOC} < ${CMAKE_SOURCE_DIR}/docs/ov-sandbox.1.scd > ${package_dir}/ov-sandbox.1
  COMMAND ${OV_GZIP} -9nf ${package_dir}/ov-sandbox.1
  DEPENDS ${CMAKE_SOURCE_DIR}/docs/ov-sandbox.1.scd
  COMMENT "Making the manual page ov-sandbox(1)"
  VERBATIM)
add_custom_command(
  OUTPUT ${package_dir}/changelog.gz
  COMMAND ${OV_GZIP} -9n -c ${changelog_source} > ${package_dir}/changelog.gz
  DEPENDS ${changelog_source}
  VERBATIM)
add_custom_target(ov-cli-package-docs ALL DEPENDS ${package_dir}/ov-cli.1.gz
                                                  ${package_dir}/ov-sandbox.1.gz
                                                  ${package_dir}/changelog.gz)

install(FILES ${package_dir}/ov-cli.1.gz ${package_dir}/ov-sandbox.1.gz DESTINATION share/man/man1)
install(FILES ${package_dir}/copyright ${package_dir}/changelog.gz
        DESTINATION share/doc/ov-cli)
# The reference pages the manual pages point to, and the tour as an example to run against the
# installed programs.
file(GLOB ov_doc_pages ${CMAKE_SOURCE_DIR}/docs/*.md)
install(FILES ${ov_doc_pages} DESTINATION share/doc/ov-cli)
install(FILES ${CMAKE_SOURCE_DIR}/examples/sandbox-tour.sh DESTINATION share/doc/ov-cli/examples)
# The libraries linked in are there by design; the file says why.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/lintian-overrides DESTINATION share/lintian/overrides
        RENAME ov-cli)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ov-cli)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DIRECTORY ${package_dir})
set(CPACK_STRIP_FILES TRUE)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OV_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The Depends line comes from the program's own needs (the C library alone), not from a list.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# ov-sandbox reads the system's zone database (/usr/share/zoneinfo) to write event times as the
# services do; ov-cli checks the services' certificates against the system's trust store, which
# ca-certificates fills (without it, a bare system trusts nothing and every call fails).
set(CPACK_DEBIAN_PACKAGE_DEPENDS "tzdata, ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
# The first line is the synopsis; CPack indents the rest for the control file. (Set apart as
# CPACK_PACKAGE_DESCRIPTION_SUMMARY, it would be written twice.)
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "one JSON command against Google, Microsoft Graph or OpenAI, one line out
ov-cli is the console command through which the orvanta scheduling and
booking product reaches outside cloud services: Google Calendar and Gmail,
Microsoft 365 calendars and mail through Microsoft Graph, and an OpenAI chat
model that works through the product's own MCP tools. Each run takes one JSON
command and prints exactly one line, a JSON result record.

ov-sandbox, in the same package, stands in for those services on 127.0.0.1
(an HTTPS proxy with its own CA for the six service hosts, and the MCP
endpoint), so the product's own tests run ov-cli offline.

The programs are linked statically with OpenSSL, utf8proc and the C++ runtime,
so they load the C library alone; ov-cli's libcurl, nghttp2 and OpenSSL are in
a private library that it loads when it first makes a request.")
include(CPack)
