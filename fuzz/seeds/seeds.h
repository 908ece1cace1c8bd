// The seed writers of orvo_fuzz_seeds: each fills the corpus folder of its targets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

namespace orvo::fuzz::seeds {

using Bytes = std::vector<std::uint8_t>;

void save(const std::filesystem::path& file, const Bytes& bytes);
void save(const std::filesystem::path& file, std::string_view text);

// Access units and the video packets the fragment writer makes of them (video_packet, annex_b,
// video_records); false when the writer made none.
bool write_media_seeds(const std::filesystem::path& root);
// PNG files of every colour type and bit depth (png_read).
void write_png_seeds(const std::filesystem::path& directory);
// The cases of the unit tests of the update, clipboard, desktop and session targets.
void write_message_seeds(const std::filesystem::path& root);

}  // namespace orvo::fuzz::seeds
