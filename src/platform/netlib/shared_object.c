/* Part of libov-net.so alone (cmake/network_library.cmake). nghttp2's static archive is built
 * for programs: its one use of the C library's stderr (a debugging print) is a direct reference
 * that a shared object cannot hold, so the library's copy of the archive names this variable
 * instead, set to the C library's stream when the library is loaded. */
#include <stdio.h>

__attribute__((visibility("hidden"))) FILE* ov_net_stderr;

__attribute__((constructor)) static void ov_net_set_stderr(void) {
  ov_net_stderr = stderr;
}
