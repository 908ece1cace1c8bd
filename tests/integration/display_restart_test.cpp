// The console host through a lost display, as viewers see it: the X server it captures is killed
// and a new one, of another size and colour, starts on the same display number. JPEG and HEVC
// viewers pull through the real server all along, starting again a second after a session ends
// as the page does.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <thread>

#include "support/http_client.h"
#include "support/programs.h"
#include "support/pulling_viewer.h"
#include "support/required_tools.h"
#include "support/websocket_client.h"
#include "support/xvfb.h"

namespace orvo::console {
namespace {

using namespace std::chrono_literals;
using namespace orvo::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using Kind = ViewerEvent::Kind;
using Viewers = std::vector<std::unique_ptr<PullingViewer>>;

constexpr const char* kProgram = ORVO_QUILLET_WINDOWS_PATH;
constexpr const char* kPassword = "restart-pass";
constexpr std::uint32_t kSampleX = 100;
constexpr std::uint32_t kSampleY = 100;
// What a machine kept busy by other work may still take for a step it waits on.
constexpr auto kPatience = 60s;

bool is_white(const std::array<int, 3>& rgb) {
  return std::ranges::all_of(rgb, [](int channel) { return channel > 230; });
}
bool is_blue(const std::array<int, 3>& rgb) {
  return rgb[0] < 0x50 && rgb[1] > 0x40 && rgb[1] < 0x80 && rgb[2] > 0xa0;
}

template <class Condition>
bool eventually(Condition condition) {
  const auto deadline = Clock::now() + kPatience;
  while (!condition()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

template <class Predicate>
bool every_viewer(const Viewers& viewers, Predicate predicate) {
  return std::ranges::all_of(viewers, [&](const auto& viewer) {
    return std::ranges::any_of(viewer->events(), predicate);
  });
}

// The first event after `from` that matches, if any.
template <class Predicate>
std::optional<ViewerEvent> first_after(const PullingViewer& viewer, SteadyTime from,
                                       Predicate predicate) {
  for (const ViewerEvent& event : viewer.events()) {
    if (event.at >= from && predicate(event)) return event;
  }
  return std::nullopt;
}

// A sign that the host has no screen to show: a waiting notice whose status shows no capture
// (a pull also comes back empty while the encoder is still busy with the old screen, and what it
// makes of that follows), or the end of the session.
bool tells_no_screen(const ViewerEvent& e) {
  if (e.kind == Kind::ended) return true;
  if (e.kind != Kind::waiting) return false;
  const auto status = nlohmann::json::parse(e.text, nullptr, false);
  const auto holds = [&](const char* key) {
    return status.is_object() && status.contains(key) && status[key].is_boolean() &&
           status[key].get<bool>();
  };
  return !(holds("ready") && holds("capture"));
}

class LostDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!find_program("ffmpeg")) ORVO_TOOL_MISSING("ffmpeg is not installed");
    auto server = XvfbServer::start_on_own_number({.width = 640, .height = 480});
    if (!server) ORVO_TOOL_MISSING("no X server: " << server.error());
    server_.emplace(std::move(*server));
    ASSERT_EQ(run_command({"xsetroot", "-solid", "#3060c0"}, server_->display()).status, 0);
    host_ = ChildProcess::start({kProgram, "--port", "0", "--password", kPassword, "--fps", "30"},
                                {{"DISPLAY", server_->display()},
                                 {"QUILLET_PORT", "0"},
                                 {"QUILLET_JPEG_WIDTH", "1920"},
                                 {"QUILLET_JPEG_QUALITY", "75"},
                                 {"QUILLET_LAN", ""},
                                 {"QUILLET_DEV_NO_AUTH", ""},
                                 {"ORVO_GPU_PIPELINE", ""}});
    ASSERT_TRUE(host_);
    for (int line = 0; line < 6; ++line) {
      const auto text = host_->read_line(30s);
      ASSERT_TRUE(text) << host_->error_text();
      if (text->starts_with("Browser: http://127.0.0.1:")) port_ = std::stoi(text->substr(26));
    }
    ASSERT_NE(port_, 0);
    token_ = login_token(port_, kPassword);
    ASSERT_FALSE(token_.empty());
  }

  void open_viewers(int jpeg, int hevc) {
    for (int i = 0; i < jpeg + hevc; ++i) {
      auto& group = i < jpeg ? jpeg_ : hevc_;
      group.push_back(std::make_unique<PullingViewer>(
          PullingViewer::Options{.port = port_,
                                 .session_token = token_,
                                 .format = i < jpeg ? "jpeg" : "hevc-fmp4",
                                 .sample_x = kSampleX,
                                 .sample_y = kSampleY}));
    }
  }

  void stop_viewers() {
    for (auto* group : {&jpeg_, &hevc_})
      for (auto& viewer : *group)
        viewer->request_stop();
    for (auto* group : {&jpeg_, &hevc_})
      for (auto& viewer : *group)
        viewer->join();
  }

  // The desktop status as a viewer's ping returns it.
  nlohmann::json desktop_status() {
    auto client =
        WebSocketClient::open(port_, {{"Origin", "http://127.0.0.1:" + std::to_string(port_)},
                                      {"Cookie", session_cookie(token_)}});
    if (!client) throw std::runtime_error(client.error());
    (*client)->read_type("hello");
    (*client)->send_json({{"type", "ping"}});
    return (*client)->read_type("status")["status"];
  }

  std::optional<XvfbServer> server_;
  std::unique_ptr<ChildProcess> host_;
  std::uint16_t port_ = 0;
  std::string token_;
  Viewers jpeg_;
  Viewers hevc_;
  TempDir dir_;
};

TEST_F(LostDisplay, BothStreamsComeBackFromTheNewServerWhileViewersStay) {
  open_viewers(2, 3);
  ASSERT_TRUE(eventually([&] {
    return every_viewer(jpeg_, [](const ViewerEvent& e) { return is_blue(e.colour); }) &&
           every_viewer(hevc_, [](const ViewerEvent& e) { return e.kind == Kind::video; });
  })) << "the viewers did not all get the first screen";

  const int number = server_->number();
  const SteadyTime killed = Clock::now();
  server_->kill();
  // The host has noticed once every viewer was told there is nothing to show (or had its session
  // ended, which a viewer pulling HEVC may have when a restart attempt fails).
  ASSERT_TRUE(eventually([&] {
    const auto noticed = [&](const ViewerEvent& e) { return e.at >= killed && tells_no_screen(e); };
    return every_viewer(jpeg_, noticed) && every_viewer(hevc_, noticed);
  })) << "the host did not notice the lost display";

  const SteadyTime started = Clock::now();
  auto replacement = XvfbServer::start(
      {.width = 800, .height = 600, .display_number = number, .extra_arguments = {"-wr"}});
  ASSERT_TRUE(replacement) << replacement.error();
  server_.emplace(std::move(*replacement));
  ASSERT_TRUE(eventually([&] {
    return every_viewer(
               jpeg_,
               [&](const ViewerEvent& e) { return e.at >= started && is_white(e.colour); }) &&
           every_viewer(hevc_, [&](const ViewerEvent& e) {
             return e.at >= started && e.kind == Kind::video && e.reset;
           });
  })) << "the viewers did not all get the new screen";
  // Asked while the viewers are still there: the last one to leave ends capture.
  const nlohmann::json status = desktop_status();
  EXPECT_EQ(status["ready"], true);
  EXPECT_EQ(status["displayWidth"], 800);
  EXPECT_EQ(status["mediaPipeline"]["captureRestartCount"], 1);
  EXPECT_THAT(status["mediaPipeline"]["lastCaptureError"].get<std::string>(),
              StartsWith("WGC/DXGI access lost: X server connection lost"));

  stop_viewers();

  for (const auto& viewer : jpeg_) {
    const auto first_notice = first_after(*viewer, killed, tells_no_screen);
    ASSERT_TRUE(first_notice);
    for (const ViewerEvent& event : viewer->events()) {
      if (event.kind != Kind::picture || event.at < first_notice->at) continue;
      EXPECT_GE(event.at, started) << "a picture while there was no display";
      EXPECT_TRUE(is_white(event.colour)) << "only the new screen after it came";
      EXPECT_EQ(event.width, 800u);
    }
  }

  int stayed = 0;
  for (const auto& viewer : hevc_) {
    const auto events = viewer->events();
    const auto first_notice = first_after(*viewer, killed, tells_no_screen);
    ASSERT_TRUE(first_notice);
    int connection_before = -1;
    for (const ViewerEvent& event : events) {
      if (event.kind == Kind::video && event.at < killed) connection_before = event.connection;
      if (event.kind == Kind::video && event.at >= first_notice->at) {
        EXPECT_GE(event.at, started) << "video while there was no display";
      }
    }
    bool new_screen = false;
    for (const ReceivedGeneration& generation : viewer->generations()) {
      if (generation.reset_at < started) continue;
      const auto colours =
          decoded_colours(generation, dir_.path().string(), 800, 600, kSampleX, kSampleY);
      ASSERT_FALSE(colours.empty()) << "a generation that does not decode";
      EXPECT_TRUE(is_white(colours.front())) << "the new generation starts on the new screen";
      new_screen = true;
      if (generation.connection == connection_before) ++stayed;
      break;
    }
    EXPECT_TRUE(new_screen);
    for (const ViewerEvent& event : events) {
      if (event.kind == Kind::video && event.at >= started && event.reset) {
        EXPECT_EQ(event.width, 800u);
        EXPECT_EQ(event.height, 600u);
        break;
      }
    }
  }
  EXPECT_GE(stayed, 1) << "no HEVC viewer got the new stream on the connection it had before";

  for (const auto* group : {&jpeg_, &hevc_}) {
    for (const auto& viewer : *group) {
      for (const ViewerEvent& event : viewer->events()) {
        if (event.kind == Kind::ended) {
          EXPECT_THAT(event.text, ::testing::Not(HasSubstr("缺少初始化分片")))
              << "the host sent a packet that was not a reset to a viewer that needed one";
        }
      }
    }
  }

  host_->send_signal(SIGINT);
  EXPECT_EQ(host_->wait(30s), 0) << host_->error_text();
}

// A resolution change while both streams run: the capture goes on at the new size, and the
// viewers stay with it, the HEVC ones through a new stream at the new size.
TEST_F(LostDisplay, ASizeChangeMidStreamReachesBothStreamsWhileViewersStay) {
  open_viewers(1, 2);
  ASSERT_TRUE(eventually([&] {
    return every_viewer(jpeg_, [](const ViewerEvent& e) { return is_blue(e.colour); }) &&
           every_viewer(hevc_, [](const ViewerEvent& e) { return e.kind == Kind::video; });
  })) << "the viewers did not all get the first screen";

  const SteadyTime resized = Clock::now();
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"xrandr", "--newmode", "640x400", "0", "640", "0", "0", "0", "400",
                                 "0", "0", "0"},
        {"xrandr", "--addmode", "screen", "640x400"},
        {"xrandr", "--output", "screen", "--mode", "640x400"}}) {
    ASSERT_EQ(run_command(command, server_->display()).status, 0) << command.back();
  }
  ASSERT_TRUE(eventually([&] {
    return every_viewer(jpeg_,
                        [&](const ViewerEvent& e) { return e.at >= resized && e.height == 400; }) &&
           every_viewer(hevc_, [&](const ViewerEvent& e) {
             return e.at >= resized && e.kind == Kind::video && e.reset && e.height == 400;
           });
  })) << "the viewers did not all get the new size";
  stop_viewers();

  for (const auto* group : {&jpeg_, &hevc_}) {
    for (const auto& viewer : *group) {
      EXPECT_FALSE(first_after(*viewer, resized, [](const ViewerEvent& e) {
        return e.kind == Kind::ended;
      })) << "a session ended over the size change";
    }
  }
  for (const auto& viewer : hevc_) {
    for (const ReceivedGeneration& generation : viewer->generations()) {
      if (generation.reset_at < resized) continue;
      const auto colours =
          decoded_colours(generation, dir_.path().string(), 640, 400, kSampleX, kSampleY);
      ASSERT_FALSE(colours.empty()) << "the stream at the new size does not decode";
      EXPECT_TRUE(is_blue(colours.front()));
      break;
    }
  }
}

}  // namespace
}  // namespace orvo::console
