// Banded pictures in ffmpeg's own JPEG decoder (not libjpeg-turbo): each must decode without a
// complaint, with errors made fatal, to exactly the raw pixels of the picture encoded in one
// piece, and ffprobe must see the full frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/jpeg_band_cases.h"
#include "support/programs.h"
#include "support/required_tools.h"
#include "support/xvfb.h"

namespace orvo::platform {
namespace {

namespace fs = std::filesystem;
using orvo::testing::ProgramResult;
using orvo::testing::read_file;
using orvo::testing::run_program;
using orvo::testing::TempDir;
using orvo::testing::write_file;

// The decoder's own pixel format (no scaling or conversion), as raw planes.
ProgramResult decode_raw(const std::string& ffmpeg, const fs::path& picture, const fs::path& raw) {
  return run_program({ffmpeg, "-nostdin", "-v", "error", "-err_detect", "explode", "-i",
                      picture.string(), "-f", "rawvideo", "-y", raw.string()});
}

TEST(BandedJpegInFfmpeg, DecodesToTheRawPixelsOfTheSinglePicture) {
  const auto ffmpeg = orvo::testing::find_program("ffmpeg");
  const auto ffprobe = orvo::testing::find_program("ffprobe");
  if (!ffmpeg || !ffprobe) ORVO_TOOL_MISSING("ffmpeg or ffprobe is not installed");
  const TempDir dir("banded_jpeg_ffmpeg");
  int banded_pairs = 0;
  for (const testing::BandedPair& pair : testing::banded_pairs(testing::band_frames())) {
    ASSERT_FALSE(pair.single.empty()) << pair.name;
    ASSERT_FALSE(pair.banded.empty()) << pair.name;
    if (pair.bands == 1) continue;  // the same bytes as the single picture
    ++banded_pairs;
    const fs::path single = dir.path() / (pair.name + ".single.jpg");
    const fs::path banded = dir.path() / (pair.name + ".banded.jpg");
    write_file(single, pair.single);
    write_file(banded, pair.banded);
    const ProgramResult from_single = decode_raw(*ffmpeg, single, dir.path() / "single.raw");
    const ProgramResult from_banded = decode_raw(*ffmpeg, banded, dir.path() / "banded.raw");
    ASSERT_EQ(from_single.status, 0) << pair.name << ": " << from_single.err;
    ASSERT_EQ(from_banded.status, 0) << pair.name << ": " << from_banded.err;
    EXPECT_EQ(from_banded.err, "") << pair.name;
    const std::string single_raw = read_file(dir.path() / "single.raw");
    const std::string banded_raw = read_file(dir.path() / "banded.raw");
    EXPECT_GE(single_raw.size(), std::size_t{pair.width} * pair.height) << pair.name;
    EXPECT_TRUE(banded_raw == single_raw) << pair.name;

    const ProgramResult probe =
        run_program({*ffprobe, "-v", "error", "-show_entries", "stream=width,height", "-of",
                     "csv=p=0", banded.string()});
    EXPECT_EQ(probe.status, 0) << pair.name << ": " << probe.err;
    EXPECT_EQ(probe.out, std::to_string(pair.width) + "," + std::to_string(pair.height) + "\n")
        << pair.name;
  }
  EXPECT_GT(banded_pairs, 20);
}

}  // namespace
}  // namespace orvo::platform
