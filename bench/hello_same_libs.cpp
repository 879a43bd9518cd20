// The floor for a front-end run: a program that prints one line and does nothing else, but whose
// link line names the same libraries as ov-cli, so that it loads the same shared objects: with
// the system's libraries (-DOV_SYSTEM_LIBS=ON) libcurl, libssl, libcrypto, utf8proc and all they
// pull in; in the static build, which takes those from archives, libc and libm alone (ov-cli's
// own network library is loaded later, by the runs that make a request).
#include <cstdio>

int main() {
  std::fputs("Unknown service: x\n", stdout);
  return 0;
}
