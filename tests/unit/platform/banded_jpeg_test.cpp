// The banded encoder against libjpeg-turbo itself: the joined picture must be the one the
// library writes when it restarts every band's worth of MCU rows, and decode to the pixels of
// the picture encoded in one piece.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>
#include <turbojpeg.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/jpeg_encoder.h"
#include "platform/thread_name.h"
#include "support/jpeg_band_cases.h"
#include "support/test_frames.h"

namespace orvo::platform {
namespace {

using Pixels = std::vector<std::uint8_t>;

// Sets an environment variable for the scope and puts the old value back. The environment is
// the process's: use it only while no other thread encodes.
class ScopedEnvironment {
 public:
  ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnvironment() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The whole picture from a fresh compressor; TurboJPEG reads TJ_RESTART=<n> as "restart every n
// MCU rows".
Pixels library_encode(const JpegRequest& request, std::optional<std::uint32_t> restart_mcu_rows) {
  std::optional<ScopedEnvironment> restart;
  if (restart_mcu_rows) restart.emplace("TJ_RESTART", std::to_string(*restart_mcu_rows));
  const std::unique_ptr<void, decltype(&tjDestroy)> handle(tjInitCompress(), &tjDestroy);
  unsigned char* target = nullptr;
  unsigned long size = 0;
  const int width = static_cast<int>(request.width);
  const int status =
      tjCompress2(handle.get(), request.bgra.data(), width, width * 4,
                  static_cast<int>(request.height), TJPF_BGRX, &target, &size,
                  request.quality < 90 ? TJSAMP_420 : TJSAMP_444, request.quality, 0);
  const std::unique_ptr<unsigned char, decltype(&tjFree)> written(target, &tjFree);
  EXPECT_EQ(status, 0) << tjGetErrorStr2(handle.get());
  return Pixels(target, target + size);
}

struct Proofs : ::testing::Test {
  static void SetUpTestSuite() {
    frames = new std::vector<testing::BandFrame>(testing::band_frames());
    pairs = new std::vector<testing::BandedPair>(testing::banded_pairs(*frames));
  }
  static void TearDownTestSuite() {
    delete pairs;
    delete frames;
  }
  static JpegRequest request_of(const testing::BandedPair& pair) {
    const testing::BandFrame& frame = (*frames)[pair.frame];
    return {frame.bgra, frame.width, frame.height, pair.quality};
  }
  static inline std::vector<testing::BandFrame>* frames = nullptr;
  static inline std::vector<testing::BandedPair>* pairs = nullptr;
};

TEST_F(Proofs, TheJoinedPictureIsTheLibrarysOwnRestartIntervalPicture) {
  std::uint32_t most_bands = 0;
  for (const testing::BandedPair& pair : *pairs) {
    ASSERT_FALSE(pair.banded.empty()) << pair.name;
    most_bands = std::max(most_bands, pair.bands);
    const std::uint32_t mcu_rows = pair.rows_per_band / jpeg_mcu_size(pair.quality).height;
    const Pixels expected = pair.bands > 1 ? library_encode(request_of(pair), mcu_rows)
                                           : library_encode(request_of(pair), std::nullopt);
    EXPECT_EQ(pair.banded, expected) << pair.name;
    EXPECT_EQ(testing::restart_markers(pair.banded), pair.bands - 1) << pair.name;
  }
  EXPECT_GT(most_bands, 9u) << "the RST markers cycle through all eight";
}

TEST_F(Proofs, BandedAndSinglePicturesDecodeToTheSamePixels) {
  for (const testing::BandedPair& pair : *pairs) {
    const auto single = testing::decode_jpeg(pair.single);
    const auto banded = testing::decode_jpeg(pair.banded);
    ASSERT_TRUE(single) << pair.name << ": " << single.error();
    ASSERT_TRUE(banded) << pair.name << ": " << banded.error();
    EXPECT_EQ(banded->width, pair.width) << pair.name;
    EXPECT_EQ(banded->height, pair.height) << pair.name;
    EXPECT_EQ(banded->subsampling, single->subsampling) << pair.name;
    EXPECT_TRUE(banded->rgb == single->rgb) << pair.name;
  }
}

TEST(BandedJpeg, LargePicturesAreBandedAndSmallOnesKeepTheSingleEncodersBytes) {
  const bool threads = tbb::this_task_arena::max_concurrency() > 1;
  struct Case {
    std::uint32_t width, height;
    int quality;
    bool banded;
  };
  BandedJpegEncoder banded;
  JpegEncoder single;
  for (const Case c :
       {Case{1920, 1080, 75, threads}, Case{1920, 1080, 95, threads}, Case{1280, 256, 75, threads},
        Case{1920, 255, 75, false}, Case{64, 48, 90, false}, Case{1, 1, 50, false}}) {
    const Pixels pixels = testing::text_bgra(c.width, c.height);
    const JpegRequest request{pixels, c.width, c.height, c.quality};
    const auto picture = banded.encode(request);
    ASSERT_TRUE(picture) << picture.error();
    const std::string name = std::to_string(c.width) + "x" + std::to_string(c.height);
    if (!c.banded) {
      EXPECT_EQ(*picture, *single.encode(request)) << name;
      continue;
    }
    // Two bands a thread, eight at most.
    const std::uint32_t wanted = std::min(8, 2 * tbb::this_task_arena::max_concurrency());
    const auto plan = jpeg_bands::plan_bands(c.width, c.height, jpeg_mcu_size(c.quality), wanted);
    EXPECT_EQ(BandedJpegEncoder::plan(request).rows_per_band, plan.rows_per_band) << name;
    if (wanted == 8 && c.height == 1080) EXPECT_EQ(plan.bands, 8u) << name;
    EXPECT_EQ(testing::restart_markers(*picture), plan.bands - 1) << name;
    EXPECT_EQ(*picture, *banded.encode_in_bands(request, plan.rows_per_band)) << name;
  }
}

TEST(BandedJpeg, KeepsTheHeadroomContractAndWritesIntoTheMemoryItIsGiven) {
  BandedJpegEncoder encoder;
  const Pixels pixels = testing::text_bgra(1920, 1080);
  const JpegRequest request{pixels, 1920, 1080, 75};
  const Pixels expected = *encoder.encode_in_bands(request, 272);
  std::vector<std::uint8_t> roomy(5, 0xAB);
  roomy.reserve(expected.size() + 16);
  const std::uint8_t* memory = roomy.data();
  const auto picture = encoder.encode_in_bands(request, 272, 16, std::move(roomy));
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->data(), memory);
  ASSERT_EQ(picture->size(), expected.size() + 16);
  EXPECT_EQ(Pixels(picture->begin() + 16, picture->end()), expected);
  EXPECT_EQ((*picture)[16], 0xFF);
  EXPECT_EQ((*picture)[17], 0xD8);
  const auto from_small = encoder.encode_in_bands(request, 272, 0, Pixels(8, 0xAB));
  ASSERT_TRUE(from_small);
  EXPECT_EQ(*from_small, expected) << "memory too small is grown, its old bytes gone";
}

TEST(BandedJpeg, RefusesBadInputWithTheSingleEncodersErrors) {
  const Pixels few = testing::solid_bgra(4, 4, {0, 0, 0, 0});
  const Pixels column(65501 * 4, 0x80);
  const Pixels wide(70000 * 16 * 4, 0x80);
  struct Case {
    const char* name;
    JpegRequest request;
  };
  for (const Case& c :
       {Case{"short buffer", {few, 1920, 1080, 75}}, Case{"too tall", {column, 1, 65501, 75}},
        Case{"too wide", {wide, 70000, 16, 75}}, Case{"no columns", {column, 0, 1000, 75}}}) {
    const auto expected = JpegEncoder().encode(c.request);
    ASSERT_FALSE(expected) << c.name;
    BandedJpegEncoder encoder;
    const auto planned = encoder.encode(c.request, 16);
    const auto in_bands = encoder.encode_in_bands(c.request, 16, 16);
    ASSERT_FALSE(planned) << c.name;
    ASSERT_FALSE(in_bands) << c.name;
    EXPECT_EQ(planned.error(), expected.error()) << c.name;
    EXPECT_EQ(in_bands.error(), expected.error()) << c.name;
  }
  const Pixels screen = testing::text_bgra(64, 64);
  EXPECT_FALSE(BandedJpegEncoder().encode_in_bands({screen, 64, 64, 75}, 0));
  const auto not_whole_rows = BandedJpegEncoder().encode_in_bands({screen, 64, 64, 75}, 24);
  ASSERT_FALSE(not_whole_rows) << "24 rows are no whole number of 16-row MCUs";
  EXPECT_NE(not_whole_rows.error().find("MCU rows"), std::string::npos) << not_whole_rows.error();
}

TEST(BandedJpeg, KeepsOneEncoderPerBandForTheMostBandsSoFar) {
  BandedJpegEncoder encoder;
  const Pixels pixels = testing::text_bgra(1920, 1080);
  ASSERT_TRUE(encoder.encode_in_bands({pixels, 1920, 1080, 75}, 272));
  EXPECT_EQ(encoder.band_encoders(), 4u);
  ASSERT_TRUE(encoder.encode_in_bands({pixels, 1920, 1080, 95}, 544));
  EXPECT_EQ(encoder.band_encoders(), 4u);
  ASSERT_TRUE(encoder.encode_in_bands({pixels, 1920, 1080, 75}, 16));
  EXPECT_EQ(encoder.band_encoders(), 68u);
}

// The workers are started by the encoder's owner, not by the thread that first asks for bands,
// and say what they are instead of carrying that thread's name.
TEST(BandedJpeg, WorkersThatEncodeBandsAreNamedAsBandWorkers) {
  if (BandedJpegEncoder::default_workers() < 1) GTEST_SKIP() << "no worker on one thread";
  const std::string own_name = current_thread_name();
  BandedJpegEncoder encoder;
  const Pixels pixels = testing::text_bgra(1920, 1080);
  for (int i = 0; i < 20; ++i)
    ASSERT_TRUE(encoder.encode_in_bands({pixels, 1920, 1080, 75}, 16));
  EXPECT_EQ(current_thread_name(), own_name);
  int workers = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    workers += name == "jpeg-band";
  }
  EXPECT_EQ(workers, static_cast<int>(BandedJpegEncoder::default_workers()));
}

// Every thread's own encoder, with the bands of several pictures on the workers at once: each
// thread's own workers, or one pool that all of them share as the desktop service shares it.
TEST(BandedJpeg, ThreadsEncodingAtOnceGetTheBytesOfAnEncoderAlone) {
  const std::vector<testing::BandFrame> frames = testing::band_frames();
  std::vector<Pixels> expected;
  BandedJpegEncoder alone;
  for (const testing::BandFrame& frame : frames) {
    for (const int quality : {75, 95})
      expected.push_back(*alone.encode({frame.bgra, frame.width, frame.height, quality}));
  }
  JpegBandWorkers shared;
  for (BandWorkers* workers : std::initializer_list<BandWorkers*>{nullptr, &shared}) {
    const std::string pool = workers ? "shared workers: " : "own workers: ";
    std::vector<std::string> mismatches(4);
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int repeat = 0; repeat < 3; ++repeat) {
          for (std::size_t i = t; i < expected.size() + t; ++i) {
            const std::size_t at = i % expected.size();
            const testing::BandFrame& frame = frames[at / 2];
            const JpegRequest request{frame.bgra, frame.width, frame.height, at % 2 ? 95 : 75};
            const auto picture = workers ? encode_jpeg_banded(*workers, request, 16)
                                         : encode_jpeg_banded(request, 16);
            if (!picture || Pixels(picture->begin() + 16, picture->end()) != expected[at])
              mismatches[t] += frame.name + "; ";
          }
        }
      });
    }
    threads.clear();
    for (const std::string& mismatch : mismatches)
      EXPECT_EQ(mismatch, "") << pool;
  }
}

}  // namespace
}  // namespace orvo::platform
