// Writes every picture of the banded JPEG proofs twice, encoded in one piece and in bands, for
// the browser test that decodes both in Chromium and compares their pixels.
//
//   banded_jpeg_pairs <output folder>
//
// The folder gets <name>.single.jpg and <name>.banded.jpg for every pair whose banded picture
// has more than one band, and index.json listing each pair's name, width, height and bands.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "support/jpeg_band_cases.h"

namespace {

namespace fs = std::filesystem;

bool write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: banded_jpeg_pairs <output folder>\n");
    return 2;
  }
  const fs::path folder = argv[1];
  std::error_code error;
  fs::remove_all(folder, error);
  fs::create_directories(folder);
  nlohmann::ordered_json index = nlohmann::ordered_json::array();
  for (const auto& pair : orvo::testing::banded_pairs(orvo::testing::band_frames())) {
    if (pair.single.empty() || pair.banded.empty()) {
      std::fprintf(stderr, "%s: not encoded\n", pair.name.c_str());
      return 1;
    }
    if (pair.bands == 1) continue;
    if (!write(folder / (pair.name + ".single.jpg"), pair.single) ||
        !write(folder / (pair.name + ".banded.jpg"), pair.banded)) {
      std::fprintf(stderr, "%s: cannot write into %s\n", pair.name.c_str(), folder.c_str());
      return 1;
    }
    index.push_back({{"name", pair.name},
                     {"width", pair.width},
                     {"height", pair.height},
                     {"bands", pair.bands}});
  }
  std::ofstream(folder / "index.json") << index.dump(1) << '\n';
  std::printf("%zu pairs in %s\n", index.size(), folder.c_str());
  return 0;
}
