// Writes the reference of the API routes: to the file named on the command line (docs/routes.md
// from the checkout), or to the standard output.
#include <cstdio>
#include <fstream>
#include <string>

#include "routes_doc/reference.hpp"

int main(int argc, char** argv) {
  const std::string reference = routes_doc::write_reference(routes_doc::live_routes());
  if (argc < 2) {
    std::fwrite(reference.data(), 1, reference.size(), stdout);
    return 0;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << reference;
  out.close();
  if (!out) {
    std::fprintf(stderr, "quorvane_routes_doc: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
