# libov-net.so: libcurl, OpenSSL and nghttp2 out of ov-cli's image, in a private shared object
# that ov-cli loads when a run first calls one of them (src/platform/netlib). A run that ends
# before any request (a malformed command, an unknown service, --help) then neither maps their
# code nor applies the loader's relocations to their tables: most of what such a run cost.
#
# Made from the same static archives as the other programs link, so both hold the same code.
# It exports exactly the functions ov-cli's own code calls (the list in entry_points.h) and
# needs the C library alone. It has no soname: nothing links against it; ov-cli opens it by its
# path, derived from the program's own location.
#
# Only in the static link mode; with OV_SYSTEM_LIBS ov-cli links the shared system libraries.

set(netlib_dir ${CMAKE_SOURCE_DIR}/src/platform/netlib)
set_property(DIRECTORY ${CMAKE_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${netlib_dir}/entry_points.h)
# The list's lines end in a backslash, which file(STRINGS) would take for an escape.
file(READ ${netlib_dir}/entry_points.h netlib_header)
string(REGEX MATCHALL "\n *OV_NET_(CALL|RELEASE|VARIADIC)\\([A-Za-z_0-9]+" netlib_entries
       "${netlib_header}")
set(netlib_exports "")
foreach(entry ${netlib_entries})
  string(REGEX REPLACE ".*\\(" "" name "${entry}")
  list(APPEND netlib_exports ${name})
endforeach()
if(NOT netlib_exports)
  message(FATAL_ERROR "No entry points found in ${netlib_dir}/entry_points.h")
endif()

# The version script: these names global, everything else of the archives local.
set(netlib_map "{\n  global:\n")
set(netlib_pull "")
foreach(name ${netlib_exports})
  string(APPEND netlib_map "    ${name};\n")
  # Named as undefined, so that the linker takes the archive members that define them.
  list(APPEND netlib_pull "LINKER:--undefined=${name}")
endforeach()
string(APPEND netlib_map "  local: *;\n};\n")
set(netlib_build ${CMAKE_BINARY_DIR}/_deps/ov-net)
file(MAKE_DIRECTORY ${netlib_build})
file(CONFIGURE OUTPUT ${netlib_build}/exports.map CONTENT "${netlib_map}")

# nghttp2's archive holds one reference to stderr (in a debugging print) in the form a program
# may use and a shared object may not; a copy of the archive names the library's own variable
# instead (shared_object.c). The other programs keep linking the archive as it is.
if(NOT CMAKE_OBJCOPY)
  message(FATAL_ERROR "objcopy is needed to make libov-net.so's copy of ${OV_NGHTTP2_ARCHIVE}")
endif()
configure_file(${OV_NGHTTP2_ARCHIVE} ${netlib_build}/libnghttp2-original.a COPYONLY)
execute_process(COMMAND ${CMAKE_OBJCOPY} --redefine-sym stderr=ov_net_stderr
                        ${netlib_build}/libnghttp2-original.a ${netlib_build}/libnghttp2-work.a
                RESULT_VARIABLE netlib_objcopy)
if(NOT netlib_objcopy EQUAL 0)
  message(FATAL_ERROR "Could not make libov-net.so's copy of ${OV_NGHTTP2_ARCHIVE}")
endif()
# Copied only when different, so that configuring again relinks nothing.
file(COPY_FILE ${netlib_build}/libnghttp2-work.a ${netlib_build}/libnghttp2.a ONLY_IF_DIFFERENT)
file(REMOVE ${netlib_build}/libnghttp2-work.a)

add_library(ov-net SHARED ${netlib_dir}/shared_object.c)
set_target_properties(ov-net PROPERTIES
  NO_SONAME ON
  C_VISIBILITY_PRESET hidden
  LINK_DEPENDS "${netlib_build}/exports.map;${netlib_dir}/entry_points.h")
# Bound at load (ov-cli opens it with RTLD_NOW), then read-only; a reference the archives leave
# unresolved fails this link, not a run.
target_link_options(ov-net PRIVATE "LINKER:--version-script=${netlib_build}/exports.map"
                    "LINKER:-z,defs" "LINKER:-z,now" "LINKER:-z,relro" ${netlib_pull})
if(OV_LINKER_PACKS_RELOCS)
  target_link_options(ov-net PRIVATE "LINKER:-z,pack-relative-relocs")
endif()
target_link_libraries(ov-net PRIVATE ${curl_prefix}/lib/libcurl.a ${netlib_build}/libnghttp2.a
                      OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
add_dependencies(ov-net curl_from_debian)

# Where it is installed, under the prefix; ov-cli looks for it there from its own folder, bin/.
# Debian's place for a package's private library of one architecture (one folder right under
# lib/ would also make the package run ldconfig, which has nothing to do for it).
if(CMAKE_LIBRARY_ARCHITECTURE)
  set(OV_NETWORK_LIBRARY_DIR lib/${CMAKE_LIBRARY_ARCHITECTURE}/ov-cli)
else()
  set(OV_NETWORK_LIBRARY_DIR lib/ov-cli)
endif()

# ov-cli's stand-ins for those functions, and the loader. Linked into ov-cli alone.
add_library(ov_netlib STATIC ${netlib_dir}/library.cpp ${netlib_dir}/stand_ins.cpp)
target_compile_definitions(ov_netlib PRIVATE OV_NETWORK_LIBRARY_DIR="${OV_NETWORK_LIBRARY_DIR}")
target_include_directories(ov_netlib PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_include_directories(ov_netlib PRIVATE ${curl_prefix}/include ${OPENSSL_INCLUDE_DIR})
target_link_libraries(ov_netlib PUBLIC ${CMAKE_DL_LIBS} Threads::Threads)
add_dependencies(ov_netlib curl_from_debian)
