// The X11 capture backend against real Xvfb servers, changed by the X command-line programs.
#include "platform/x11_capture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/thread_name.h"
#include "support/required_tools.h"
#include "support/xvfb.h"

namespace orvo::platform::capture {
namespace {

using orvo::testing::run_command;
using orvo::testing::XvfbServer;
using namespace std::chrono_literals;

// Generous: the waits end as soon as their condition holds, the limit only catches hangs.
constexpr auto kPatience = 10s;

struct Bgr {
  std::uint8_t blue, green, red;
  friend bool operator==(const Bgr&, const Bgr&) = default;
};

// One captured frame, its pixels packed (width x 4 bytes a row).
struct Picture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  Bgr at(std::uint32_t x, std::uint32_t y) const {
    const std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    return {p[0], p[1], p[2]};
  }
  bool all(Bgr colour) const {
    for (std::uint32_t y = 0; y < height; ++y) {
      for (std::uint32_t x = 0; x < width; ++x) {
        if (at(x, y) != colour) return false;
      }
    }
    return true;
  }
  // Pixels other than `colour` in the square of side 2 x radius around (cx, cy).
  int differing_near(std::uint32_t cx, std::uint32_t cy, std::uint32_t radius, Bgr colour) const {
    int count = 0;
    for (std::uint32_t y = cy - radius; y < cy + radius; ++y) {
      for (std::uint32_t x = cx - radius; x < cx + radius; ++x) {
        if (x < width && y < height && at(x, y) != colour) ++count;
      }
    }
    return count;
  }
};

enum class Touch { nothing, read_back, texture };

// What the recording handlers saw, shared with the test thread.
class Recorder {
 public:
  explicit Recorder(Touch touch) : touch_(touch) {}
  Touch touch() const { return touch_; }

  void factory_called() {
    std::lock_guard lock(mutex_);
    factory_thread_ = current_thread_name();
  }
  // Handlers made and not yet destroyed.
  std::atomic<int> live_handlers{0};
  void record(std::string thread, std::optional<Picture> picture, std::string error) {
    {
      std::lock_guard lock(mutex_);
      ++frames_;
      frame_thread_ = std::move(thread);
      if (picture) last_ = std::move(*picture);
      if (!error.empty()) last_error_ = std::move(error);
    }
    changed_.notify_all();
  }

  // Waits until the condition holds for what has been recorded (or the patience runs out).
  bool wait_for(const std::function<bool(const Recorder&)>& condition) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return condition(*this); });
  }
  // Waits for a picture taken after this call that satisfies the condition.
  std::optional<Picture> wait_for_picture(const std::function<bool(const Picture&)>& condition) {
    std::unique_lock lock(mutex_);
    const int after = frames_;
    if (!changed_.wait_for(lock, kPatience,
                           [&] { return frames_ > after && last_ && condition(*last_); })) {
      return std::nullopt;
    }
    return last_;
  }

  int frames() const { return frames_; }
  const std::optional<Picture>& last() const { return last_; }
  int frame_count() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::string factory_thread() {
    std::lock_guard lock(mutex_);
    return factory_thread_;
  }
  std::string frame_thread() {
    std::lock_guard lock(mutex_);
    return frame_thread_;
  }
  std::string last_error() {
    std::lock_guard lock(mutex_);
    return last_error_;
  }

 private:
  const Touch touch_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int frames_ = 0;
  std::string factory_thread_;
  std::string frame_thread_;
  std::optional<Picture> last_;
  std::string last_error_;
};

Picture pack(std::uint32_t width, std::uint32_t height, const std::uint8_t* data,
             std::uint32_t row_pitch) {
  Picture picture{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    std::memcpy(picture.pixels.data() + std::size_t{y} * width * 4,
                data + std::size_t{y} * row_pitch, std::size_t{width} * 4);
  }
  return picture;
}

// Reads the texture as the host's GPU path does: a staging copy, mapped.
std::expected<Picture, std::string> picture_of_texture(Frame& frame) {
  const std::shared_ptr<gpu::Texture2D>& texture = frame.texture();
  if (!texture) return std::unexpected(std::string("no texture"));
  const gpu::TextureDesc& desc = texture->desc();
  if (desc.width != frame.width() || desc.height != frame.height() ||
      desc.format != gpu::PixelFormat::bgra8 || desc.usage != gpu::Usage::default_usage) {
    return std::unexpected(std::string("texture description differs from the frame"));
  }
  gpu::TextureDesc staging_desc = desc;
  staging_desc.usage = gpu::Usage::staging;
  staging_desc.cpu_access_flags = gpu::kCpuAccessRead;
  auto staging = frame.device().create_texture2d(staging_desc);
  if (!staging || !*staging) return std::unexpected(std::string("no staging texture"));
  gpu::DeviceContext& context = frame.immediate_context();
  context.copy_resource(**staging, *texture);
  auto mapped = context.map(**staging, 0, gpu::MapType::read, 0);
  if (!mapped) return std::unexpected(std::string("map failed"));
  Picture picture = pack(desc.width, desc.height, mapped->data, mapped->row_pitch);
  context.unmap(**staging, 0);
  return picture;
}

class RecordingHandler final : public FrameHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<Recorder> recorder) : recorder_(std::move(recorder)) {
    ++recorder_->live_handlers;
  }
  ~RecordingHandler() override { --recorder_->live_handlers; }

  void on_frame(Frame& frame) override {
    std::optional<Picture> picture;
    std::string error;
    if (recorder_->touch() == Touch::read_back) {
      auto read = frame.read_back();
      if (!read) {
        error = read.error();
      } else if ((*read)->row_pitch() < frame.width() * 4) {
        error = "row pitch narrower than the frame";
      } else {
        picture = pack(frame.width(), frame.height(), (*read)->data(), (*read)->row_pitch());
      }
    } else if (recorder_->touch() == Touch::texture) {
      auto read = picture_of_texture(frame);
      if (read) {
        picture = std::move(*read);
      } else {
        error = read.error();
      }
    }
    recorder_->record(current_thread_name(), std::move(picture), std::move(error));
  }

 private:
  std::shared_ptr<Recorder> recorder_;
};

FrameHandlerFactory recording_factory(std::shared_ptr<Recorder> recorder) {
  return [recorder] {
    recorder->factory_called();
    return std::make_unique<RecordingHandler>(recorder);
  };
}

std::shared_ptr<Library> library_for(const XvfbServer& server) {
  return make_x11_capture_library({.display = server.display(), .default_frame_interval = 10ms});
}

class X11Capture : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!orvo::testing::find_program("Xvfb")) ORVO_TOOL_MISSING("Xvfb is not installed");
  }
};

void run_ok(const std::vector<std::string>& argv, const XvfbServer& server) {
  const auto result = run_command(argv, server.display());
  ASSERT_EQ(result.status, 0) << argv.front() << " failed";
}

constexpr Bgr kOrange{0x00, 0x80, 0xFF};

TEST_F(X11Capture, PrimaryMonitorAndDisplayModeAreTheScreenSize) {
  struct Case {
    std::uint32_t width, height;
  };
  for (const Case size : {Case{1280, 720}, Case{640, 480}}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    auto server = XvfbServer::start({.width = size.width, .height = size.height});
    ASSERT_TRUE(server) << server.error();
    auto library = library_for(*server);
    auto monitor = library->primary_monitor();
    ASSERT_TRUE(monitor) << monitor.error().description;
    EXPECT_EQ(monitor->x, 0);
    EXPECT_EQ(monitor->y, 0);
    EXPECT_EQ(monitor->width, size.width);
    EXPECT_EQ(monitor->height, size.height);
    auto mode = library->current_display_mode(*monitor);
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->width, size.width);
    EXPECT_EQ(mode->height, size.height);
  }
}

TEST_F(X11Capture, WithoutRandrMonitorsTheRootWindowIsThePrimaryMonitor) {
  auto server = XvfbServer::start({.width = 800, .height = 600});
  ASSERT_TRUE(server) << server.error();
  run_ok({"xrandr", "--output", "screen", "--off", "--fb", "800x600"}, *server);
  auto library = library_for(*server);
  auto monitor = library->primary_monitor();
  ASSERT_TRUE(monitor) << monitor.error().description;
  EXPECT_EQ(monitor->width, 800u);
  EXPECT_EQ(monitor->height, 600u);
  auto mode = library->current_display_mode(*monitor);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 800u);

  auto recorder = std::make_shared<Recorder>(Touch::read_back);
  auto session = library->start({.item = *monitor}, recording_factory(recorder));
  ASSERT_TRUE(session) << session.error().error.description;
  EXPECT_TRUE(recorder->wait_for_picture([](const Picture& p) {
    return p.width == 800 && p.height == 600;
  })) << recorder->last_error();
}

TEST_F(X11Capture, SupportAnswers) {
  auto server = XvfbServer::start();
  ASSERT_TRUE(server) << server.error();
  auto library = library_for(*server);
  const std::pair<SupportQuery, bool> expected[] = {
      {SupportQuery::capture, true},       {SupportQuery::cursor, true},
      {SupportQuery::border, true},        {SupportQuery::minimum_update_interval, true},
      {SupportQuery::dirty_region, false},
  };
  for (const auto& [query, answer] : expected) {
    SCOPED_TRACE(static_cast<int>(query));
    auto supported = library->query_support(query);
    ASSERT_TRUE(supported) << supported.error().description;
    EXPECT_EQ(*supported, answer);
  }
}

TEST_F(X11Capture, UnreachableDisplayFailsWithItsName) {
  const std::string display = ":9999";
  ASSERT_NE(access("/tmp/.X11-unix/X9999", F_OK), 0) << "a server runs on " << display;
  auto library = make_x11_capture_library({.display = display});

  auto monitor = library->primary_monitor();
  ASSERT_FALSE(monitor);
  EXPECT_NE(monitor.error().description.find(display), std::string::npos)
      << monitor.error().description;
  EXPECT_NE(monitor.error().diagnostic.find("xcb_connect error"), std::string::npos);

  auto support = library->query_support(SupportQuery::capture);
  ASSERT_FALSE(support);
  EXPECT_NE(support.error().description.find(display), std::string::npos);
  EXPECT_FALSE(library->current_display_mode(Monitor{0, 0, 640, 480, "screen"}));

  auto recorder = std::make_shared<Recorder>(Touch::nothing);
  auto session = library->start({}, recording_factory(recorder));
  ASSERT_FALSE(session);
  EXPECT_FALSE(session.error().refused_setting);
  EXPECT_NE(session.error().error.description.find(display), std::string::npos);
  EXPECT_FALSE(session.error().error.diagnostic.empty());
  EXPECT_TRUE(recorder->factory_thread().empty()) << "the handler was made for a failed start";
}

TEST_F(X11Capture, FramesArriveOnTheCaptureThreadEvenWhenUntouched) {
  for (const Touch touch : {Touch::nothing, Touch::read_back, Touch::texture}) {
    SCOPED_TRACE(static_cast<int>(touch));
    auto server = XvfbServer::start({.width = 640, .height = 480});
    ASSERT_TRUE(server) << server.error();
    auto library = library_for(*server);
    auto monitor = library->primary_monitor();
    ASSERT_TRUE(monitor);
    auto recorder = std::make_shared<Recorder>(touch);
    auto session = library->start({.item = *monitor}, recording_factory(recorder));
    ASSERT_TRUE(session) << session.error().error.description;
    ASSERT_TRUE(recorder->wait_for([](const Recorder& r) { return r.frames() >= 3; }));
    EXPECT_EQ(recorder->factory_thread(), "x11-capture");
    EXPECT_EQ(recorder->frame_thread(), "x11-capture");
    EXPECT_EQ(recorder->last_error(), "");
    if (touch != Touch::nothing) {
      ASSERT_TRUE(recorder->wait_for([](const Recorder& r) { return r.last().has_value(); }));
    }
    EXPECT_FALSE((*session)->finished());
    EXPECT_FALSE((*session)->stop());
    EXPECT_TRUE((*session)->finished());
  }
}

TEST_F(X11Capture, SolidRootColourShowsInFrames) {
  struct Case {
    const char* name;
    Touch touch;
    std::vector<std::string> server_arguments;
  };
  const Case cases[] = {
      {"read-back over shared memory", Touch::read_back, {}},
      {"texture over shared memory", Touch::texture, {}},
      {"read-back without MIT-SHM", Touch::read_back, {"-extension", "MIT-SHM"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server =
        XvfbServer::start({.width = 320, .height = 240, .extra_arguments = c.server_arguments});
    ASSERT_TRUE(server) << server.error();
    auto library = library_for(*server);
    auto recorder = std::make_shared<Recorder>(c.touch);
    auto session = library->start({}, recording_factory(recorder));
    ASSERT_TRUE(session) << session.error().error.description;
    run_ok({"xsetroot", "-solid", "#ff8000"}, *server);
    EXPECT_TRUE(recorder->wait_for_picture([](const Picture& p) {
      return p.width == 320 && p.height == 240 && p.all(kOrange);
    })) << recorder->last_error();
  }
}

TEST_F(X11Capture, CursorIsDrawnOnlyWhenAsked) {
  for (const bool with_cursor : {true, false}) {
    SCOPED_TRACE(with_cursor ? "with cursor" : "without cursor");
    auto server = XvfbServer::start({.width = 640, .height = 480});
    ASSERT_TRUE(server) << server.error();
    run_ok({"xsetroot", "-solid", "#ff8000"}, *server);
    run_ok({"xdotool", "mousemove", "300", "200"}, *server);
    // The pointer is where the frames will look for it.
    const auto location = run_command({"xdotool", "getmouselocation"}, server->display());
    ASSERT_NE(location.out.find("x:300 y:200"), std::string::npos) << location.out;

    auto library = library_for(*server);
    auto recorder = std::make_shared<Recorder>(Touch::read_back);
    auto session = library->start({.with_cursor = with_cursor}, recording_factory(recorder));
    ASSERT_TRUE(session) << session.error().error.description;
    // The background has arrived once the corners are orange.
    const std::optional<Picture> picture = recorder->wait_for_picture([](const Picture& p) {
      return p.width == 640 && p.at(600, 440) == kOrange && p.at(10, 10) == kOrange;
    });
    ASSERT_TRUE(picture);
    const int cursor_pixels = picture->differing_near(300, 200, 16, kOrange);
    if (with_cursor) {
      EXPECT_GT(cursor_pixels, 8);
    } else {
      EXPECT_EQ(cursor_pixels, 0);
    }
    EXPECT_EQ(picture->differing_near(100, 100, 16, kOrange), 0);
  }
}

TEST_F(X11Capture, CursorMovedOnAStillScreenShowsInTheNextFrames) {
  auto server = XvfbServer::start({.width = 640, .height = 480});
  ASSERT_TRUE(server) << server.error();
  run_ok({"xsetroot", "-solid", "#ff8000"}, *server);
  run_ok({"xdotool", "mousemove", "100", "100"}, *server);
  auto library = library_for(*server);
  auto recorder = std::make_shared<Recorder>(Touch::read_back);
  auto session = library->start({.with_cursor = true}, recording_factory(recorder));
  ASSERT_TRUE(session) << session.error().error.description;
  ASSERT_TRUE(recorder->wait_for_picture([](const Picture& p) {
    return p.width == 640 && p.at(600, 440) == kOrange &&
           p.differing_near(100, 100, 16, kOrange) > 8;
  }));

  // Moving the pointer draws nothing on the screen itself: only the cursor changes.
  run_ok({"xdotool", "mousemove", "400", "300"}, *server);
  EXPECT_TRUE(recorder->wait_for_picture([](const Picture& p) {
    return p.differing_near(400, 300, 16, kOrange) > 8 &&
           p.differing_near(100, 100, 16, kOrange) == 0;
  })) << recorder->last_error();
}

TEST_F(X11Capture, FramesFollowAScreenResize) {
  auto server = XvfbServer::start({.width = 1024, .height = 768});
  ASSERT_TRUE(server) << server.error();
  auto library = library_for(*server);
  auto monitor = library->primary_monitor();
  ASSERT_TRUE(monitor);
  auto recorder = std::make_shared<Recorder>(Touch::read_back);
  auto session = library->start({.item = *monitor}, recording_factory(recorder));
  ASSERT_TRUE(session) << session.error().error.description;
  ASSERT_TRUE(recorder->wait_for_picture([](const Picture& p) { return p.width == 1024; }))
      << recorder->last_error();

  run_ok({"xrandr", "--newmode", "640x400", "0", "640", "0", "0", "0", "400", "0", "0", "0"},
         *server);
  run_ok({"xrandr", "--addmode", "screen", "640x400"}, *server);
  run_ok({"xrandr", "--output", "screen", "--mode", "640x400"}, *server);
  run_ok({"xsetroot", "-solid", "#ff8000"}, *server);

  EXPECT_TRUE(recorder->wait_for_picture([](const Picture& p) {
    return p.width == 640 && p.height == 400 && p.all(kOrange);
  })) << recorder->last_error();
  auto mode = library->current_display_mode(*monitor);
  ASSERT_TRUE(mode);
  EXPECT_EQ(mode->width, 640u);
  EXPECT_EQ(mode->height, 400u);
  EXPECT_FALSE((*session)->finished());
}

TEST_F(X11Capture, MinimumUpdateIntervalPacesFrames) {
  auto server = XvfbServer::start({.width = 320, .height = 240});
  ASSERT_TRUE(server) << server.error();
  // Frames would come every millisecond without the session's own interval.
  auto library =
      make_x11_capture_library({.display = server->display(), .default_frame_interval = 1ms});
  auto recorder = std::make_shared<Recorder>(Touch::nothing);
  auto session = library->start({.minimum_update_interval = std::chrono::hours(1)},
                                recording_factory(recorder));
  ASSERT_TRUE(session) << session.error().error.description;
  ASSERT_TRUE(recorder->wait_for([](const Recorder& r) { return r.frames() >= 1; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(recorder->frame_count(), 1);
}

TEST_F(X11Capture, LostServerEndsOnlyTheSession) {
  for (const Touch touch : {Touch::nothing, Touch::read_back}) {
    SCOPED_TRACE(static_cast<int>(touch));
    auto server = XvfbServer::start_on_own_number({.width = 320, .height = 240});
    ASSERT_TRUE(server) << server.error();
    auto library = library_for(*server);
    auto recorder = std::make_shared<Recorder>(touch);
    auto session = library->start({}, recording_factory(recorder));
    ASSERT_TRUE(session) << session.error().error.description;
    ASSERT_TRUE(recorder->wait_for([](const Recorder& r) { return r.frames() >= 2; }));

    server->kill();
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!(*session)->finished() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE((*session)->finished());
    EXPECT_EQ(recorder->live_handlers.load(), 0)
        << "the handler, with what it stored, goes before the session says it has finished";
    const std::optional<LibraryError> ended = (*session)->stop();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->description, "X server connection lost");
    EXPECT_NE(ended->diagnostic.find("xcb connection error"), std::string::npos);

    // A new server on the same display can be captured again.
    auto again =
        XvfbServer::start({.width = 320, .height = 240, .display_number = server->number()});
    ASSERT_TRUE(again) << again.error();
    auto second = std::make_shared<Recorder>(Touch::read_back);
    auto resumed = library->start({}, recording_factory(second));
    ASSERT_TRUE(resumed) << resumed.error().error.description;
    EXPECT_TRUE(second->wait_for([](const Recorder& r) { return r.last().has_value(); }))
        << second->last_error();
  }
}

}  // namespace
}  // namespace orvo::platform::capture
