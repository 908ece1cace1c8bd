// Writes seed inputs that are hard to type by hand or would be binary files in the tree.
// Usage: orvo_fuzz_seeds <corpus directory>; it fills <dir>/<target> for the targets it knows.
#include <cstdio>
#include <fstream>

#include "seeds/seeds.h"

namespace orvo::fuzz::seeds {

void save(const std::filesystem::path& file, const Bytes& bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void save(const std::filesystem::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace orvo::fuzz::seeds

int main(int argc, char** argv) {
  namespace seeds = orvo::fuzz::seeds;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus directory>\n", argv[0]);
    return 2;
  }
  const std::filesystem::path root = argv[1];
  for (const char* name :
       {"video_packet", "annex_b", "video_records", "png_read", "update_manifest", "update_headers",
        "clipboard_text", "http_router", "desktop_requests", "viewer_session"})
    std::filesystem::create_directories(root / name);
  const bool media = seeds::write_media_seeds(root);
  seeds::write_png_seeds(root / "png_read");
  seeds::write_message_seeds(root);
  return media ? 0 : 1;
}
