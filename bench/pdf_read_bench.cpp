// Reads one PDF with the PDF library, as the signer does, and prints what it found. Used by bench/pdf-read.
#include <cstdio>

#include "talvex/pdf/read.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: pdf-read-bench FILE.pdf\n");
    return 2;
  }
  auto ctx = marlune::ReadFile(argv[1], marlune::NewDefaultConfiguration());
  if (!ctx) {
    std::fprintf(stderr, "%s\n", ctx.error().Message().c_str());
    return 1;
  }
  // As the signer does next: the catalog, read again on demand.
  auto cat = (*ctx)->Table.Catalog();
  if (!cat || !*cat) {
    std::fprintf(stderr, "no catalog\n");
    return 1;
  }
  std::printf("objects %zu\n", (*ctx)->Table.Table.size());
  return 0;
}
