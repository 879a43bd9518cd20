// The floor for a front-end run: a program that prints one line and does nothing else, but whose
// link line forces the same shared libraries as ov-cli (libcurl, libssl, libcrypto, utf8proc and
// all they pull in), so that loading and relocating them costs it what it costs ov-cli.
#include <cstdio>

int main() {
  std::fputs("Unknown service: x\n", stdout);
  return 0;
}
