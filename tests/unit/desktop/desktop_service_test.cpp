// The desktop request protocol against a synthetic screen, the stand-in encoder and a recording
// injector: every request type, its replies and its error texts.
#include "desktop/desktop_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json_writer.h"
#include "platform/media_encoder_standin.h"
#include "platform/synthetic_capture.h"
#include "support/desktop_requests.h"
#include "support/mp4_boxes.h"
#include "support/skew_clock.h"
#include "support/test_frames.h"

namespace orvo::desktop {
namespace {

namespace lib = platform::capture;
namespace media = platform::media;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class DesktopProtocol : public ::testing::Test, protected testing::DesktopRequests {
 protected:
  DesktopProtocol()
      : DesktopRequests(
            [this](std::span<const std::uint8_t> r) { return service_->handle_request(r); }) {}

  void SetUp() override { make({}); }

  void make(DesktopServiceOptions options,
            media::EncoderCatalogue catalogue = media::catalogues::nvidia(), bool engines = true) {
    service_.reset();
    lib::SyntheticCaptureConfig config;
    config.monitor = {0, 0, 1920, 1080, "synthetic"};
    config.display_mode = lib::DisplayMode{1920, 1080};
    config.frame_interval = 10ms;
    config.painter = lib::solid_painter(30, 60, 200);
    library_ = std::make_shared<lib::SyntheticCaptureLibrary>(config);
    encoders_ = media::make_standin_encoder_system(std::move(catalogue));
    injector_ = std::make_shared<platform::input::RecordingInjector>();
    capture::CaptureEnvironment capture{
        library_, std::make_shared<platform::ScriptedApartmentRuntime>(), clock_, {}};
    threads_ = std::make_shared<hevc_engine::EncoderThreads>();
    if (engines) capture.engines = {encoders_, clock_, threads_};
    service_ = DesktopService::create(
        options, {capture, injector_,
                  std::make_shared<hevc_engine::HardwareProbe>(encoders_, clock_), false});
  }

  bool browser_owned() { return service_->browser_owned(); }

  std::shared_ptr<testing::SkewClock> clock_ = std::make_shared<testing::SkewClock>();
  std::shared_ptr<lib::SyntheticCaptureLibrary> library_;
  std::shared_ptr<media::StandinEncoderSystem> encoders_;
  std::shared_ptr<hevc_engine::EncoderThreads> threads_;
  std::shared_ptr<platform::input::RecordingInjector> injector_;
  std::shared_ptr<DesktopService> service_;
};

TEST_F(DesktopProtocol, StatusBeforeTheFirstBegin) {
  const auto reply = send({{"type", "status"}});
  ASSERT_TRUE(reply);
  const std::string text(reply->begin(), reply->end());
  EXPECT_THAT(
      text,
      StartsWith(R"({"capture":true,"control":false,"displayHeight":0,"displayWidth":0,)"
                 R"("encoder":"CPU default · cpu-bgra-nv12 · 自动 · NVIDIA 优先；HEVC 当前待机，)"
                 R"(访客请求 HEVC 后启动（不表示编码失败）","format":"auto","input":true,)"
                 R"("media":"jpeg","mediaEpoch":null,"mediaError":null,"mediaPipeline":{)"));
  const auto json = nlohmann::json::parse(text);
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capture", "control", "displayHeight", "displayWidth",
                                            "encoder", "format", "input", "media", "mediaEpoch",
                                            "mediaError", "mediaPipeline", "mediaTimings",
                                            "message", "ready"}));
  EXPECT_EQ(json["message"], "");
  EXPECT_EQ(json["ready"], false);
  EXPECT_EQ(json["mediaPipeline"]["wgcStartup"], nullptr);
  EXPECT_EQ(json["mediaTimings"]["encoderBackend"], "media-foundation-hevc-mft");

  make({.format_label = "jpeg"});
  EXPECT_EQ(status()["format"], "jpeg");
}

TEST_F(DesktopProtocol, ConstructionClampsItsSettings) {
  make({.jpeg_width = 100, .jpeg_quality = 10, .fps = 0});
  expect_ok({{"type", "begin"}});
  EXPECT_EQ(status()["mediaPipeline"]["wgcStartup"]["fps"], 1);
  auto picture = testing::decode_jpeg(first_non_empty("frame"));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 640u);
  EXPECT_EQ(picture->subsampling, "420");

  make({.jpeg_width = 5000, .jpeg_quality = 100, .fps = 120});
  expect_ok({{"type", "begin"}});
  EXPECT_EQ(status()["mediaPipeline"]["wgcStartup"]["fps"], 60);
  picture = testing::decode_jpeg(first_non_empty("frame"));
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->width, 1920u) << "the frame is narrower than the largest width";
  EXPECT_EQ(picture->subsampling, "444");
}

TEST_F(DesktopProtocol, BeginWithoutAFormatMeansAViewerOwnsTheCapture) {
  expect_ok({{"type", "begin"}, {"format", "jpeg"}});
  EXPECT_FALSE(browser_owned());
  expect_ok({{"type", "begin"}, {"format", nullptr}});
  EXPECT_FALSE(browser_owned()) << "a format member of any value leaves it";
  expect_ok({{"type", "begin"}});
  EXPECT_TRUE(browser_owned());
  expect_ok({{"type", "end"}});
  EXPECT_FALSE(browser_owned());
}

TEST_F(DesktopProtocol, MalformedAndUnknownRequests) {
  const auto not_json = send_text("{type");
  ASSERT_FALSE(not_json);
  EXPECT_THAT(not_json.error(), HasSubstr("parse error"));
  const std::string raw = "[1,";
  const auto direct = service_->dispatch_desktop_request(
      std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()));
  ASSERT_FALSE(direct);
  EXPECT_THAT(direct.error(), StartsWith("请求无效："));

  for (const nlohmann::json& request : {nlohmann::json{{"type", "dance"}}, nlohmann::json{{"x", 1}},
                                        nlohmann::json{{"type", 5}}, nlohmann::json::array()}) {
    expect_error(request, "未知桌面请求");
  }
  expect_error({{"type", "stream"}, {"format", "h264"}}, "不支持的画面格式");
  expect_error({{"type", "begin"}, {"format", "JPEG"}}, "不支持的画面格式");
}

TEST_F(DesktopProtocol, DeeplyNestedRequestIsRefusedAndTheServiceGoesOn) {
  const std::string deep =
      R"({"type":"status","pad":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const auto refused = send_text(deep);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "nesting deeper than 64 levels");
  const auto direct = service_->dispatch_desktop_request(
      std::span(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size()));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "请求无效：nesting deeper than 64 levels");
  EXPECT_TRUE(send({{"type", "status"}})) << "the service still answers";
}

// The JSON library stops at a NUL byte: a request, a NUL and anything after it would be taken for
// the request alone. It is no JSON document, refused before anything happens.
TEST_F(DesktopProtocol, ARequestWithANulByteOutsideAStringIsNoJson) {
  using namespace std::string_literals;
  const std::string begin = "{\"type\":\"begin\"}\0{\"type\":\"status\"}"s;
  const auto refused = send_text(begin);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "parse error at byte 17: NUL byte outside a string");
  EXPECT_FALSE(browser_owned()) << "the viewer's begin never happened";
  const auto direct = service_->dispatch_desktop_request(
      std::span(reinterpret_cast<const std::uint8_t*>(begin.data()), begin.size()));
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "请求无效：parse error at byte 17: NUL byte outside a string");
  EXPECT_EQ(status()["displayWidth"], 0) << "no capture was started";
  EXPECT_FALSE(send_text("{\"type\":\"control\",\"enabled\":tr\0ue}"s));
  EXPECT_EQ(status()["control"], false);
}

TEST_F(DesktopProtocol, FramesArePicturesOfTheScreenOnceAStreamBegan) {
  const auto before = send({{"type", "frame"}});
  ASSERT_TRUE(before);
  EXPECT_TRUE(before->empty()) << "no stream yet";
  expect_ok({{"type", "stream"}, {"format", nullptr}});
  const Bytes picture = first_non_empty("frame");
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(std::string(picture.begin() + 6, picture.begin() + 10), "KWOP");
  const auto decoded = testing::decode_jpeg(picture);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1920u);
  EXPECT_NEAR(decoded->rgb_at(10, 10)[2], 30, 4);
  const auto s = status();
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["displayWidth"], 1920);
  EXPECT_EQ(s["media"], "jpeg");
}

// A picture handed on as a shared buffer is written into the memory of one its holders let go,
// and is the same picture as an unshared reply, apart from the time it was served.
TEST_F(DesktopProtocol, SharedPicturesReuseTheMemoryOfPicturesLetGo) {
  expect_ok({{"type", "stream"}, {"format", nullptr}});
  ASSERT_FALSE(first_non_empty("frame").empty());
  const std::string frame = R"({"type":"frame"})";
  const std::span request(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  auto first = service_->handle_shared_request(request);
  auto second = service_->handle_shared_request(request);
  ASSERT_TRUE(first && second);
  ASSERT_FALSE(first->empty());
  EXPECT_NE(first->data(), second->data()) << "a picture still held is not written over";
  EXPECT_EQ(service_->spare_picture_buffers(), 0u);
  const std::uint8_t* let_go = first->data();
  *first = sync::SharedBuffer();
  EXPECT_EQ(service_->spare_picture_buffers(), 1u);
  const auto third = service_->handle_shared_request(request);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->data(), let_go);
  EXPECT_EQ(service_->spare_picture_buffers(), 0u);

  const auto plain = service_->handle_request(request);
  ASSERT_TRUE(plain);
  constexpr std::size_t kStampEnd = 2 + capture::kTimestampSegmentSize;
  ASSERT_EQ(third->size(), plain->size());
  EXPECT_TRUE(std::equal(third->begin(), third->begin() + 10, plain->begin()));
  EXPECT_TRUE(std::equal(third->begin() + kStampEnd, third->end(), plain->begin() + kStampEnd));
}

TEST_F(DesktopProtocol, HevcStreamDeliversVideoPacketsAndTheirEpoch) {
  expect_ok({{"type", "begin"}});
  const auto none = send({{"type", "video_packet"}});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "the stream is jpeg";
  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}});
  EXPECT_EQ(status()["mediaEpoch"], nullptr);
  const Bytes packet = first_non_empty("video_packet");
  ASSERT_FALSE(packet.empty());
  const auto parts = testing::mp4::split_video_packet(packet);
  ASSERT_TRUE(parts);
  const auto header = nlohmann::json::parse(parts->header);
  EXPECT_EQ(header["reset"], true);
  EXPECT_EQ(header["width"], 1920);
  const auto s = status();
  EXPECT_EQ(s["media"], "hevc-fmp4");
  EXPECT_EQ(s["mediaEpoch"], header["mediaEpoch"]);
  EXPECT_EQ(s["mediaError"], nullptr);
  EXPECT_THAT(
      s["encoder"].get<std::string>(),
      StartsWith("CPU default · cpu-bgra-nv12 · NVIDIA HEVC Encoder (x265 software stand-in)"));
  EXPECT_EQ(s["mediaTimings"]["encoderStartReason"], "stream-begin");
}

TEST_F(DesktopProtocol, HevcStreamAfterASizeChangeTakesTheNewSize) {
  expect_ok({{"type", "begin"}});
  library_->set_frame_size(1280, 720);
  ASSERT_FALSE(first_non_empty("frame").empty());
  ASSERT_EQ(status()["displayWidth"], 1280) << "the newest frame is smaller than the monitor was";
  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}});
  const auto parts = testing::mp4::split_video_packet(first_non_empty("video_packet"));
  ASSERT_TRUE(parts);
  EXPECT_EQ(nlohmann::json::parse(parts->header)["width"], 1280);
}

// Viewers that connect, switch hevc-fmp4 / jpeg / hevc-fmp4 / jpeg with a pull after each, and
// start over, as fast as they can: every switch to HEVC starts an encoder instance and every
// switch away stops one, but no more than the running instance and one still draining beside it
// are ever alive, and streaming works as before once the switching stops.
TEST_F(DesktopProtocol, QuickStreamSwitchesKeepAtMostTwoEncoderInstancesAlive) {
  constexpr int kViewers = 3;
  constexpr int kRounds = 4;
  library_->set_frame_size(640, 480);
  expect_ok({{"type", "begin"}});
  ASSERT_FALSE(first_non_empty("frame").empty());
  std::atomic<int> refused = 0;
  std::vector<std::thread> viewers;
  for (int viewer = 0; viewer < kViewers; ++viewer) {
    viewers.emplace_back([&] {
      for (int round = 0; round < kRounds; ++round) {
        for (const char* format : {"hevc-fmp4", "jpeg", "hevc-fmp4", "jpeg"}) {
          if (!send({{"type", "stream"}, {"format", format}, {"preserveControl", true}})) ++refused;
          const bool hevc = std::string_view(format) == "hevc-fmp4";
          if (!send({{"type", hevc ? "video_packet" : "frame"}})) ++refused;
        }
      }
    });
  }
  for (std::thread& viewer : viewers)
    viewer.join();
  EXPECT_EQ(refused, 0);
  EXPECT_LE(threads_->most_running(), 2u);
  EXPECT_LE(encoders_->stats().max_live_transforms, 2u);
  EXPECT_LE(encoders_->stats().x265_encoders_opened, 2u * kViewers * kRounds);

  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}});
  EXPECT_FALSE(first_non_empty("video_packet").empty());
  EXPECT_EQ(status()["mediaError"], nullptr);
}

TEST_F(DesktopProtocol, AnEncoderThatCannotStartShowsInTheStatus) {
  make({}, media::catalogues::nvidia(), false);
  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}});
  const auto s = status();
  EXPECT_EQ(s["media"], "hevc-fmp4");
  EXPECT_THAT(s["mediaError"].get<std::string>(), StartsWith("HEVC 启动失败: "));

  make({}, media::catalogues::none());
  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}});
  const auto engine_error = [&] {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    nlohmann::json s = status();
    while (s["mediaError"].is_null() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
      s = status();
    }
    return s;
  };
  EXPECT_EQ(engine_error()["mediaError"], "所有硬件 HEVC MFT 初始化失败: ")
      << "the engine's own failure, before any packet request";
  ASSERT_TRUE(send({{"type", "video_packet"}}));
  const auto restarted = engine_error();
  EXPECT_EQ(restarted["mediaTimings"]["encoderStartReason"], "restart-encoder-error")
      << "the packet request restarted the failed engine";
  EXPECT_EQ(restarted["mediaError"], "所有硬件 HEVC MFT 初始化失败: ");
}

TEST_F(DesktopProtocol, ControlNeedsAReadyCaptureAndGatesInput) {
  expect_error({{"type", "control"}, {"enabled", true}}, "屏幕采集或输入权限尚未就绪");
  expect_error({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}}, "控制尚未开启");
  EXPECT_TRUE(injector_->calls().empty());

  expect_ok({{"type", "begin"}});
  ASSERT_FALSE(first_non_empty("frame").empty());
  expect_ok({{"type", "control"}, {"enabled", true}});
  EXPECT_EQ(status()["control"], true);
  expect_ok({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
  expect_ok({{"type", "key"}, {"code", "ShiftLeft"}, {"down", true}});
  expect_error({{"type", "key"}, {"code", "Hyper"}, {"down", true}}, "不支持此按键");

  expect_ok({{"type", "control"}, {"enabled", "true"}});
  EXPECT_EQ(status()["control"], false) << "only the JSON value true enables";
  const auto inserted = injector_->inserted();
  ASSERT_EQ(inserted.size(), 3u);
  EXPECT_EQ(inserted[2].keyboard.flags, 0x000Au) << "turning control off released the key";
}

TEST_F(DesktopProtocol, StreamDropsControlUnlessAskedToKeepIt) {
  expect_ok({{"type", "begin"}});
  ASSERT_FALSE(first_non_empty("frame").empty());
  struct Case {
    nlohmann::json preserve;
    bool kept;
  };
  for (const Case& c :
       {Case{true, true}, Case{1, false}, Case{nullptr, false}, Case{"true", false}}) {
    expect_ok({{"type", "control"}, {"enabled", true}});
    expect_ok({{"type", "button"}, {"button", 0}, {"down", true}});
    const std::size_t before = injector_->inserted().size();
    nlohmann::json request = {{"type", "stream"}, {"format", "jpeg"}};
    if (!c.preserve.is_null()) request["preserveControl"] = c.preserve;
    expect_ok(request);
    EXPECT_EQ(status()["control"], c.kept) << c.preserve;
    EXPECT_EQ(injector_->inserted().size(), before + (c.kept ? 0 : 1)) << c.preserve;
    expect_ok({{"type", "release"}});
  }
}

TEST_F(DesktopProtocol, EndStopsCaptureAndEmptiesTheFrameSlot) {
  expect_ok({{"type", "end"}});  // nothing running
  expect_ok({{"type", "begin"}});
  ASSERT_FALSE(first_non_empty("frame").empty());
  expect_ok({{"type", "end"}});
  EXPECT_EQ(library_->live_sessions(), 0);
  const auto s = status();
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["control"], false);
  EXPECT_EQ(s["displayWidth"], 1920) << "the monitor size recorded at the last start";
  const auto picture = send({{"type", "frame"}});
  ASSERT_TRUE(picture);
  EXPECT_TRUE(picture->empty()) << "the stream ended";
  expect_ok({{"type", "begin"}});  // not held back by the start throttle after a normal end
  EXPECT_EQ(library_->live_sessions(), 1);
}

TEST_F(DesktopProtocol, EndReportsACaptureThreadThatEndedOnItsOwn) {
  struct Case {
    std::optional<lib::LibraryError> error;
    std::string line;
  };
  const Case cases[] = {
      {std::nullopt, "capture: 采集线程自行退出，未返回错误\n"},
      {lib::LibraryError{"device lost", "DXGI"}, "capture: 采集线程异常退出：device lost\n"},
  };
  for (const Case& c : cases) {
    make({});
    expect_ok({{"type", "begin"}});
    library_->end_sessions(c.error);
    ::testing::internal::CaptureStderr();
    expect_ok({{"type", "end"}});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

TEST_F(DesktopProtocol, BeginRightAfterTheCaptureEndedOnItsOwnIsHeldBack) {
  expect_ok({{"type", "begin"}});
  library_->end_sessions(std::nullopt);
  expect_error({{"type", "stream"}, {"format", "hevc-fmp4"}}, "屏幕采集正在重启，请稍候");
  clock_->jump(5s);
  expect_ok({{"type", "stream"}, {"format", "jpeg"}});
  EXPECT_EQ(library_->live_sessions(), 1);
}

// Requests until the service's status says `ready` is `wanted` (the capture thread ends, or
// stores its first frame, on its own time).
bool status_turns(const testing::DesktopRequests& requests, bool wanted) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (requests.status()["ready"] == wanted) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

nlohmann::json header_of(const testing::DesktopRequests::Bytes& packet) {
  const auto parts = testing::mp4::split_video_packet(packet);
  return parts ? nlohmann::json::parse(parts->header) : nlohmann::json();
}

// The display goes away for a while and comes back: nothing of the lost screen is served in the
// gap, and both pictures and video come back from the new session, the video as a new stream.
TEST_F(DesktopProtocol, ACaptureThatEndedByItselfServesNothingUntilANewSessionRuns) {
  expect_ok({{"type", "begin"}});
  ASSERT_FALSE(first_non_empty("frame").empty());
  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}});
  ASSERT_FALSE(first_non_empty("video_packet").empty());
  const auto first_instance = status()["mediaTimings"]["encoderInstance"];

  const lib::LibraryError gone{"cannot open X display :9", "xcb_connect error 1"};
  library_->set_monitor_error(gone);
  library_->end_sessions(lib::LibraryError{"X server connection lost", "xcb error 1"});
  ASSERT_TRUE(status_turns(*this, false));
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < 20; ++i) {
      const auto picture = send({{"type", "frame"}});
      ASSERT_TRUE(picture);
      EXPECT_TRUE(picture->empty()) << "no picture of the lost screen";
      const auto packet = send({{"type", "video_packet"}});
      if (packet) {
        EXPECT_TRUE(packet->empty()) << "no video of the lost screen";
      }
      std::this_thread::sleep_for(2ms);
    }
    clock_->jump(5s);  // a start attempt, which fails while the display is gone
  }

  library_->set_monitor_error(std::nullopt);
  library_->set_painter(lib::solid_painter(240, 240, 240));
  clock_->jump(5s);
  const auto picture = testing::decode_jpeg(first_non_empty("frame"));
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_GT(picture->rgb_at(100, 100)[0], 230) << "the new session's screen";
  const nlohmann::json header = header_of(first_non_empty("video_packet"));
  EXPECT_EQ(header["reset"], true) << "the video starts as a new stream";
  EXPECT_EQ(header["diagnostics"]["encoderStartReason"], "restart-capture-size");
  const auto s = status();
  EXPECT_NE(s["mediaTimings"]["encoderInstance"], first_instance);
  EXPECT_EQ(s["mediaPipeline"]["captureRestartCount"], 1);
  EXPECT_EQ(s["mediaPipeline"]["lastCaptureError"],
            "WGC/DXGI access lost: X server connection lost");

  // After "end" the next start is a start, not the restart of anything.
  library_->end_sessions(std::nullopt);
  ASSERT_TRUE(status_turns(*this, false));
  expect_ok({{"type", "end"}});
  clock_->jump(5s);  // "end" left the start throttle of a session that had ended on its own
  expect_ok({{"type", "begin"}});
  EXPECT_EQ(status()["mediaPipeline"]["captureRestartCount"], 0);
}

// The session is replaced before the encoder notices anything: the running encoder's stream may
// not go on with frames of another session, since a viewer that saw the capture gone takes only a
// reset.
TEST_F(DesktopProtocol, AnEncoderDoesNotCarryItsStreamOverToANewCaptureSession) {
  expect_ok({{"type", "begin"}});
  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}});
  ASSERT_FALSE(first_non_empty("video_packet").empty());
  ASSERT_FALSE(first_non_empty("video_packet").empty());
  library_->end_sessions(std::nullopt);
  ASSERT_TRUE(status_turns(*this, false));
  clock_->jump(5s);  // the next packet request starts a new session
  const nlohmann::json header = header_of(first_non_empty("video_packet"));
  EXPECT_EQ(header["reset"], true);
  EXPECT_EQ(status()["mediaTimings"]["encoderStartReason"], "restart-capture-size");
}

TEST_F(DesktopProtocol, StreamFormatsFollowTheLabelAndTheProbe) {
  make({.format_label = "jpeg"});
  EXPECT_EQ(service_->stream_formats(), std::vector<std::string>{"jpeg"});
  EXPECT_EQ(encoders_->stats().activations, 0u) << "no probe for a jpeg-only service";

  ::testing::internal::CaptureStderr();
  make({});
  EXPECT_EQ(service_->stream_formats(), (std::vector<std::string>{"jpeg", "hevc-fmp4"}));
  make({.preference = hevc_engine::EncoderPreference::intel});
  EXPECT_EQ(service_->stream_formats(), std::vector<std::string>{"jpeg"});
  make({}, media::catalogues::none());
  EXPECT_EQ(service_->stream_formats(), std::vector<std::string>{"jpeg"});
  ::testing::internal::GetCapturedStderr();
}

TEST_F(DesktopProtocol, AnEmptyVideoQueueLeavesTheEpochAlone) {
  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}});
  ASSERT_FALSE(first_non_empty("video_packet").empty());
  const auto epoch = status()["mediaEpoch"];
  ASSERT_TRUE(epoch.is_number());
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(send({{"type", "video_packet"}}));
  EXPECT_EQ(status()["mediaEpoch"], epoch);
}

}  // namespace
}  // namespace orvo::desktop
