// Writes the host's key-code table as a JSON array of key names, in table order, so that the
// viewer's own list of keys it may send is checked against what the host accepts: a key the
// viewer sends and the host does not know closes the session.
//
//   key_code_table <output file>
#include <cstdio>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "desktop/input_requests.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: key_code_table <output file>\n");
    return 2;
  }
  try {
    nlohmann::json names = nlohmann::json::array();
    for (const orvo::desktop::KeyEntry& entry : orvo::desktop::key_code_table()) {
      names.push_back(std::string(entry.code));
    }
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << names.dump() << '\n';
    out.close();
    if (!out) {
      std::fprintf(stderr, "key_code_table: could not write %s\n", argv[1]);
      return 1;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "key_code_table: %s\n", error.what());
    return 1;
  }
  return 0;
}
