// The desktop request protocol against the real pipeline: an Xvfb screen captured through XCB,
// the x265-backed encoder, XTest input.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "desktop/desktop_service.h"
#include "json/json_writer.h"
#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "platform/x11_input.h"
#include "support/desktop_on_display.h"
#include "support/desktop_requests.h"
#include "support/mp4_boxes.h"
#include "support/required_tools.h"
#include "support/test_frames.h"
#include "support/xvfb.h"

namespace orvo::desktop {
namespace {

namespace mp4 = testing::mp4;
using namespace std::chrono_literals;
using ::testing::StartsWith;

class DesktopOnXvfb : public ::testing::Test, protected testing::DesktopRequests {
 protected:
  DesktopOnXvfb()
      : DesktopRequests(
            [this](std::span<const std::uint8_t> r) { return service_->handle_request(r); }) {}

  void SetUp() override {
    auto server = testing::XvfbServer::start({.width = 1280, .height = 720});
    if (!server) ORVO_TOOL_MISSING("no X server: " << server.error());
    server_.emplace(std::move(*server));
    ASSERT_EQ(testing::run_command({"xsetroot", "-solid", "#3060c0"}, server_->display()).status,
              0);
    service_ = testing::desktop_service_on(server_->display(),
                                           {.jpeg_width = 1920, .jpeg_quality = 80, .fps = 30});
  }

  std::optional<testing::XvfbServer> server_;
  std::shared_ptr<DesktopService> service_;
};

TEST_F(DesktopOnXvfb, AViewersWholeSession) {
  expect_ok({{"type", "begin"}});
  expect_ok({{"type", "stream"}, {"format", "jpeg"}});
  const Bytes picture = first_non_empty("frame");
  const auto decoded = testing::decode_jpeg(picture);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 1280u);
  EXPECT_EQ(decoded->height, 720u);
  const auto rgb = decoded->rgb_at(100, 100);
  EXPECT_NEAR(rgb[0], 0x30, 4);
  EXPECT_NEAR(rgb[1], 0x60, 4);
  EXPECT_NEAR(rgb[2], 0xc0, 4);

  auto s = status();
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["displayWidth"], 1280);
  EXPECT_EQ(s["displayHeight"], 720);
  EXPECT_EQ(s["media"], "jpeg");
  EXPECT_EQ(s["format"], "auto");
  EXPECT_EQ(s["mediaPipeline"]["wgcStartup"]["cursorMode"], "with-cursor");
  EXPECT_EQ(s["mediaPipeline"]["wgcStartup"]["dirtyRegionMode"], "system-default");

  expect_ok({{"type", "stream"}, {"format", "hevc-fmp4"}, {"preserveControl", true}});
  std::vector<Bytes> packets;
  while (packets.size() < 5) {
    Bytes packet = first_non_empty("video_packet");
    ASSERT_FALSE(packet.empty());
    packets.push_back(std::move(packet));
  }
  for (std::size_t i = 0; i < packets.size(); ++i) {
    const auto parts = mp4::split_video_packet(packets[i]);
    ASSERT_TRUE(parts) << parts.error();
    const auto header = nlohmann::json::parse(parts->header);
    EXPECT_EQ(header["reset"], i == 0);
    EXPECT_EQ(header["width"], 1280);
    EXPECT_EQ(header["hardware"], true);
    const auto boxes = mp4::parse_boxes(parts->body);
    ASSERT_TRUE(boxes) << boxes.error();
    const std::vector<std::string> reset_boxes{"ftyp", "moov", "moof", "mdat"};
    const std::vector<std::string> fragment_boxes{"moof", "mdat"};
    EXPECT_EQ(mp4::box_types(*boxes), i == 0 ? reset_boxes : fragment_boxes);
  }
  s = status();
  EXPECT_EQ(s["media"], "hevc-fmp4");
  EXPECT_TRUE(s["mediaEpoch"].is_number());
  EXPECT_THAT(s["encoder"].get<std::string>(), StartsWith("CPU default · cpu-bgra-nv12 · NVIDIA"));
  EXPECT_EQ(service_->stream_formats(), (std::vector<std::string>{"jpeg", "hevc-fmp4"}));

  expect_ok({{"type", "end"}});
  s = status();
  EXPECT_EQ(s["ready"], false);
  EXPECT_EQ(s["media"], "hevc-fmp4") << "the last stream's format";
  const auto after = send({{"type", "frame"}});
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

TEST_F(DesktopOnXvfb, ControlledInputMovesThePointer) {
  expect_ok({{"type", "begin"}});
  ASSERT_FALSE(first_non_empty("frame").empty());
  expect_ok({{"type", "control"}, {"enabled", true}});
  expect_ok({{"type", "pointer"}, {"x", 0.25}, {"y", 0.5}});
  const auto location =
      testing::run_command({"xdotool", "getmouselocation", "--shell"}, server_->display());
  EXPECT_THAT(location.out, ::testing::HasSubstr("X=320\nY=360\n")) << location.out;
  expect_ok({{"type", "end"}});
  const auto refused = send({{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "控制尚未开启");
}

TEST_F(DesktopOnXvfb, OutOfOrderAndMalformedRequests) {
  struct Case {
    nlohmann::json request;
    std::string error;
  };
  const Case cases[] = {
      {{{"type", "control"}, {"enabled", true}}, "屏幕采集或输入权限尚未就绪"},
      {{{"type", "key"}, {"code", "KeyA"}, {"down", true}}, "控制尚未开启"},
      {{{"type", "stream"}, {"format", "vp9"}}, "不支持的画面格式"},
      {{{"type", "warp"}}, "未知桌面请求"},
  };
  for (const Case& c : cases) {
    const auto reply = send(c.request);
    ASSERT_FALSE(reply) << json::write(c.request);
    EXPECT_EQ(reply.error(), c.error);
  }
  const auto packet = send({{"type", "video_packet"}});
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->empty()) << "no stream, no packet";
}

}  // namespace
}  // namespace orvo::desktop
