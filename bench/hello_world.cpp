// The floor of any run of a C++ program built here: the classic hello-world, through the C++
// streams, built with ov-cli's flags and linked the way ov-cli is, with no library of its own.
#include <iostream>

int main() {
  std::cout << "Hello, world!\n";
  return 0;
}
