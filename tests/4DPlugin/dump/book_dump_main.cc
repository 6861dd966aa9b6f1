// book_dump BOOK: opens the address book file BOOK through the plug-in, as a new process
// does, and writes everything it holds to standard output as JSON (book_dump_testutil.h).
// The model check runs it after each save.
#include <stdlib.h>

#include <cstdio>
#include <iostream>

#include "host/host_side.h"
#include "tests/4DPlugin/book_dump_testutil.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: book_dump BOOK\n");
    return 2;
  }
  setenv("ADDRESS_BOOK_FILE", argv[1], 1);
  unsetenv("APPLICATION_TEXT_ENCODING");
  host::Host host(FourDPack);
  host.Init();
  std::cout << abtest::DumpBook(host).dump() << "\n";
  return 0;
}
