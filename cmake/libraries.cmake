# The outside libraries, in one of two link modes.
#
# Default: a libcurl built here from Debian's own curl source (with Debian's patches), speaking
# HTTP and HTTPS over OpenSSL and nothing else, linked statically together with OpenSSL, nghttp2
# and utf8proc (and, in the shipped program, the C++ runtime). The program then loads the C
# library alone: Debian's shared libcurl pulls in some thirty libraries (LDAP, SASL, Kerberos,
# SSH, GnuTLS, PSL, IDN, brotli, zstd) that the dynamic loader maps and relocates on every run,
# before main, for features this program never uses.
#
# OV_SYSTEM_LIBS=ON links the distribution's shared libcurl, OpenSSL, utf8proc and C++ runtime
# instead, for a package that takes its security updates from the distribution. The fuzz preset
# uses it too.
#
# Either way the targets are CURL::libcurl, OpenSSL::SSL, OpenSSL::Crypto and ov_utf8proc.
option(OV_SYSTEM_LIBS "Link the system's shared libcurl, OpenSSL, utf8proc and C++ runtime" OFF)

find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
add_library(ov_utf8proc INTERFACE)

# What the shipped program (and the benchmarks' stand-ins for it) links with. It stays
# position-independent for address-space randomisation; packing its relative relocations (glibc
# 2.36 and newer) shrinks the table that the loader reads at every start. With the static
# libraries it also takes the C++ runtime statically, so that only the C library is left to
# load (not under the sanitizers, whose runtime must see the allocator's entry points).
add_library(ov_program_link INTERFACE)
include(CheckLinkerFlag)
check_linker_flag(CXX "LINKER:-z,pack-relative-relocs" OV_LINKER_PACKS_RELOCS)
if(OV_LINKER_PACKS_RELOCS)
  target_link_options(ov_program_link INTERFACE "LINKER:-z,pack-relative-relocs")
endif()
if(NOT OV_SYSTEM_LIBS AND NOT OV_SANITIZE AND NOT OV_FUZZ)
  target_link_options(ov_program_link INTERFACE -static-libstdc++ -static-libgcc)
endif()

# FindOpenSSL keeps the library paths it found in the cache; a tree switched to the other mode
# must look for the other kind of library.
if(DEFINED OV_SYSTEM_LIBS_FOUND AND NOT OV_SYSTEM_LIBS_FOUND STREQUAL OV_SYSTEM_LIBS)
  unset(OPENSSL_SSL_LIBRARY CACHE)
  unset(OPENSSL_CRYPTO_LIBRARY CACHE)
endif()
set(OV_SYSTEM_LIBS_FOUND "${OV_SYSTEM_LIBS}" CACHE INTERNAL "The link mode the cache was made for")

if(OV_SYSTEM_LIBS)
  find_package(CURL REQUIRED)
  find_package(OpenSSL 3 REQUIRED)
  pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
  target_link_libraries(ov_utf8proc INTERFACE PkgConfig::UTF8PROC)
  return()
endif()

set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)

# OpenSSL's x86-64 archive probes the processor (a dozen CPUID instructions) from the .init
# section, before main, in every run that links it; on a virtual machine each CPUID traps to the
# hypervisor, about 0.25 ms of a 5 ms front-end run measured here. OpenSSL's own set-up probes
# again on first use (its base initialisation, which the error queue, libcurl's global set-up
# and every TLS context enter before any algorithm runs), so the programs link a copy of the
# archive whose probe has no .init entry: a run that never uses OpenSSL never probes. Until the
# probe runs, OpenSSL would take its plain code paths, which give the same results. ov-cli's
# libov-net.so is made from the same copy (cmake/network_library.cmake): loaded only for a run
# that uses OpenSSL anyway, it probes on that first use as the programs do.
execute_process(COMMAND ${CMAKE_AR} t ${OPENSSL_CRYPTO_LIBRARY}
                OUTPUT_VARIABLE ov_crypto_members RESULT_VARIABLE ov_ar_result)
string(REGEX MATCH "[^\n]*x86_64cpuid\\.o" ov_cpuid_member "${ov_crypto_members}")
if(ov_ar_result EQUAL 0 AND ov_cpuid_member AND CMAKE_OBJCOPY)
  set(ov_openssl_dir ${CMAKE_BINARY_DIR}/_deps/openssl)
  set(ov_openssl_work ${ov_openssl_dir}/work)
  file(REMOVE_RECURSE ${ov_openssl_work})
  file(MAKE_DIRECTORY ${ov_openssl_work})
  # configure_file makes the tree configure again when the system's archive changes.
  configure_file(${OPENSSL_CRYPTO_LIBRARY} ${ov_openssl_work}/libcrypto.a COPYONLY)
  execute_process(COMMAND ${CMAKE_AR} x libcrypto.a ${ov_cpuid_member}
                  WORKING_DIRECTORY ${ov_openssl_work} RESULT_VARIABLE ov_step1)
  execute_process(COMMAND ${CMAKE_OBJCOPY} --remove-section=.init --remove-section=.rela.init
                          ${ov_cpuid_member}
                  WORKING_DIRECTORY ${ov_openssl_work} RESULT_VARIABLE ov_step2)
  execute_process(COMMAND ${CMAKE_AR} rs libcrypto.a ${ov_cpuid_member}
                  WORKING_DIRECTORY ${ov_openssl_work} RESULT_VARIABLE ov_step3)
  if(NOT (ov_step1 EQUAL 0 AND ov_step2 EQUAL 0 AND ov_step3 EQUAL 0))
    message(FATAL_ERROR "Could not take the processor probe of ${OPENSSL_CRYPTO_LIBRARY} out "
                        "of the .init section (see ${ov_openssl_work})")
  endif()
  # Copied only when different, so that configuring again relinks nothing.
  file(COPY_FILE ${ov_openssl_work}/libcrypto.a ${ov_openssl_dir}/libcrypto.a ONLY_IF_DIFFERENT)
  file(REMOVE_RECURSE ${ov_openssl_work})
  set_property(TARGET OpenSSL::Crypto PROPERTY IMPORTED_LOCATION ${ov_openssl_dir}/libcrypto.a)
  add_compile_definitions(OV_OPENSSL_PROBE_DEFERRED=1)
endif()
# OpenSSL's archives need the dynamic loader's interface and threads.
foreach(lib OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${lib} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ${CMAKE_DL_LIBS}
               Threads::Threads)
endforeach()

pkg_check_modules(UTF8PROC REQUIRED libutf8proc)
find_library(OV_UTF8PROC_ARCHIVE NAMES libutf8proc.a HINTS ${UTF8PROC_LIBRARY_DIRS} REQUIRED)
target_include_directories(ov_utf8proc INTERFACE ${UTF8PROC_INCLUDE_DIRS})
target_compile_definitions(ov_utf8proc INTERFACE UTF8PROC_STATIC)
target_link_libraries(ov_utf8proc INTERFACE ${OV_UTF8PROC_ARCHIVE})

pkg_check_modules(NGHTTP2 REQUIRED libnghttp2)
find_library(OV_NGHTTP2_ARCHIVE NAMES libnghttp2.a HINTS ${NGHTTP2_LIBRARY_DIRS} REQUIRED)

# ---- libcurl from Debian's source, built once per build tree ----
enable_language(C)
include(ExternalProject)
include(ProcessorCount)

set(curl_root ${CMAKE_BINARY_DIR}/_deps/curl)
set(curl_source ${curl_root}/source)

# The source is fetched when the build tree is configured, once: from then on the tree builds
# without the network, and the version of Debian's source package is known to the compiler
# (ov-cli --version names it). A changed fetch script fetches it anew.
set(curl_fetch_script ${CMAKE_CURRENT_LIST_DIR}/fetch_curl_source.sh)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${curl_fetch_script})
file(SHA256 ${curl_fetch_script} curl_fetch_hash)
set(curl_fetched_by "")
if(EXISTS ${curl_source}/.fetched-by)
  file(READ ${curl_source}/.fetched-by curl_fetched_by)
endif()
if(NOT EXISTS ${curl_source}/.debian-version OR NOT curl_fetched_by STREQUAL curl_fetch_hash)
  # On standard error, unbuffered: the one sign of life while apt works (scripts/run shows it).
  message(NOTICE "build: fetching curl's source from this machine's apt archives")
  file(MAKE_DIRECTORY ${curl_root})
  execute_process(
    COMMAND sh ${curl_fetch_script} ${curl_source} ${curl_root}/apt
    RESULT_VARIABLE curl_fetch_result
    OUTPUT_FILE ${curl_root}/fetch.log ERROR_FILE ${curl_root}/fetch.log)
  if(NOT curl_fetch_result EQUAL 0)
    file(STRINGS ${curl_root}/fetch.log curl_fetch_errors REGEX "^(fetch_curl_source.sh|E):")
    list(JOIN curl_fetch_errors "\n  " curl_fetch_errors)
    message(FATAL_ERROR "Fetching curl's source failed (the whole log is ${curl_root}/fetch.log):\n"
                        "  ${curl_fetch_errors}\n"
                        "Without curl's source, configure with -DOV_SYSTEM_LIBS=ON to link the "
                        "system's shared libcurl instead.")
  endif()
  file(WRITE ${curl_source}/.fetched-by "${curl_fetch_hash}")
endif()
file(STRINGS ${curl_source}/.debian-version OV_CURL_DEBIAN_VERSION LIMIT_COUNT 1)
set(OV_CURL_DEBIAN_VERSION "${OV_CURL_DEBIAN_VERSION}" CACHE INTERNAL
    "Debian's version of the curl source that the static libcurl is built from")

set(curl_prefix ${curl_root}/install)

# Only what HTTPS to the services needs: HTTP and HTTPS over OpenSSL, HTTP/2 through nghttp2,
# proxies from the environment (HTTP, HTTPS and SOCKS proxies), the threaded resolver. The
# trust defaults are Debian's, although every client sets its own store. Left out: every other
# protocol and every library that only they or unused features need (LDAP, RTMP, SSH, GSSAPI,
# PSL, IDN, brotli, zstd, zlib: nothing here asks for compressed answers), and NTLM through
# winbind's helper program. Verbose error texts stay: the transport errors quote them. The
# public functions keep their default visibility, as in a shared libcurl: libov-net.so exports
# the ones ov-cli calls (cmake/network_library.cmake).
set(curl_configure_options
  --disable-shared --enable-static --disable-dependency-tracking --disable-silent-rules
  --with-openssl --with-nghttp2 --enable-threaded-resolver --disable-ares
  --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt
  --enable-http --enable-proxy --enable-verbose
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-websockets --disable-manual --disable-ntlm-wb
  --disable-symbol-hiding
  --without-librtmp --without-libssh2 --without-libssh --without-wolfssh --without-libpsl
  --without-libidn2 --without-brotli --without-zstd --without-zlib --without-libgsasl
  --without-hyper --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3
  --without-zsh-functions-dir --without-fish-functions-dir
  CC=${CMAKE_C_COMPILER}
  # The build tree's path is mapped away, so that the program is the same from any folder.
  "CFLAGS=-O2 -fstack-protector-strong -ffile-prefix-map=${curl_root}=curl"
  "CPPFLAGS=-D_FORTIFY_SOURCE=2")

# Make passes its job slots down to a sub-make; other generators get the core count.
if(CMAKE_GENERATOR MATCHES "Make")
  set(curl_make "$(MAKE)")
else()
  ProcessorCount(cores)
  if(cores EQUAL 0)
    set(cores 1)
  endif()
  set(curl_make make -j${cores})
endif()

ExternalProject_Add(curl_from_debian
  PREFIX ${curl_root}
  SOURCE_DIR ${curl_source}
  BINARY_DIR ${curl_root}/build
  INSTALL_DIR ${curl_prefix}
  DOWNLOAD_COMMAND ""
  UPDATE_COMMAND ""
  # Configured anew (other options), it is compiled anew: its makefiles do not track the flags.
  CONFIGURE_COMMAND <SOURCE_DIR>/configure ${curl_configure_options}
            COMMAND make -C lib clean
  BUILD_COMMAND ${curl_make} -C lib
  # The archive and the public headers are all that is needed (the headers are not generated).
  INSTALL_COMMAND ${CMAKE_COMMAND} -E copy_if_different <BINARY_DIR>/lib/.libs/libcurl.a
                  ${curl_prefix}/lib/libcurl.a
          COMMAND ${CMAKE_COMMAND} -E copy_directory <SOURCE_DIR>/include/curl
                  ${curl_prefix}/include/curl
  BUILD_BYPRODUCTS ${curl_prefix}/lib/libcurl.a
  LOG_CONFIGURE ON LOG_BUILD ON LOG_INSTALL ON LOG_OUTPUT_ON_FAILURE ON)

# A source fetched anew is configured and built anew.
ExternalProject_Add_StepDependencies(curl_from_debian configure ${curl_source}/.fetched-by)

# The headers appear only when the build has run; an imported target's folders must exist.
file(MAKE_DIRECTORY ${curl_prefix}/include)
add_library(CURL::libcurl STATIC IMPORTED GLOBAL)
set_target_properties(CURL::libcurl PROPERTIES
  IMPORTED_LOCATION ${curl_prefix}/lib/libcurl.a
  INTERFACE_INCLUDE_DIRECTORIES ${curl_prefix}/include
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "${OV_NGHTTP2_ARCHIVE};OpenSSL::SSL;OpenSSL::Crypto;Threads::Threads")
add_dependencies(CURL::libcurl curl_from_debian)

