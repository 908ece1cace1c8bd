// The pure parts of a viewer session's delivery and control handlers: the "video" message built
// from a packet header, the reset report, and the checks that decide control and the lease.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "json/json_writer.h"
#include "server/viewer_control.h"
#include "server/viewer_delivery.h"

namespace orvo::server {
namespace {

using namespace std::chrono_literals;
using hevc_engine::ResetDiagnostics;
using hevc_engine::VideoHeader;

VideoHeader plain_header() {
  VideoHeader header;
  header.codec = "hvc1";
  header.width = 2;
  header.height = 2;
  header.fps = 30;
  header.bitrate = 1;
  return header;
}

VideoHeader reset_header(std::uint64_t diagnostics_epoch) {
  VideoHeader header = plain_header();
  header.reset = true;
  header.keyframe = true;
  ResetDiagnostics diagnostics;
  diagnostics.media_epoch = diagnostics_epoch;
  diagnostics.queue_oldest_ms = 0.00001;
  header.diagnostics = diagnostics;
  return header;
}

TEST(VideoMessage, CarriesTheHeaderMembersInByteOrder) {
  VideoHeader header = plain_header();
  header.media_epoch = 3;
  const auto message = video_message(header, 4);
  ASSERT_TRUE(message);
  EXPECT_EQ(json::write(*message),
            R"({"bitrate":1,"codec":"hvc1","fps":30,"generation":4,"hardware":false,)"
            R"("height":2,"mediaEpoch":3,"reset":false,"type":"video","width":2})");
}

TEST(VideoMessage, LeavesOutAbsentOptionalMembers) {
  const auto message = video_message(plain_header(), 0);
  ASSERT_TRUE(message);
  EXPECT_FALSE(message->contains("keyframe"));
  EXPECT_FALSE(message->contains("mediaEpoch"));
  EXPECT_FALSE(message->contains("diagnostics"));
}

TEST(VideoMessage, TakesTheEpochFromTheDiagnosticsWhenTheHeaderHasNone) {
  const auto message = video_message(reset_header(7), 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->at("mediaEpoch"), 7);
  EXPECT_EQ(message->at("diagnostics").at("mediaEpoch"), 7);
  EXPECT_EQ(message->at("keyframe"), true);
}

TEST(VideoMessage, PrefersTheHeadersOwnEpoch) {
  VideoHeader header = reset_header(7);
  header.media_epoch = 9;
  const auto message = video_message(header, 1);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->at("mediaEpoch"), 9);
}

TEST(VideoMessage, WritesTheDiagnosticsAsAMapWithTheirNumbersIntact) {
  const auto message = video_message(reset_header(7), 1);
  ASSERT_TRUE(message);
  const std::string diagnostics = json::write(message->at("diagnostics"));
  EXPECT_EQ(diagnostics.rfind(R"({"coalescedOverflows":0,"dequeueGapMs":0.0,)", 0), 0u)
      << diagnostics;
  EXPECT_NE(diagnostics.find(R"("queueOldestMs":0.00001,)"), std::string::npos) << diagnostics;
}

TEST(VideoMessage, KeepsTheWidestNumbers) {
  VideoHeader header = reset_header(std::numeric_limits<std::uint64_t>::max());
  header.bitrate = std::numeric_limits<std::uint32_t>::max();
  const auto message = video_message(header, std::numeric_limits<std::uint32_t>::max());
  ASSERT_TRUE(message);
  EXPECT_EQ(message->at("mediaEpoch"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(message->at("bitrate"), std::numeric_limits<std::uint32_t>::max());
  EXPECT_EQ(message->at("generation"), std::numeric_limits<std::uint32_t>::max());
}

TEST(DeliveryDiagnostics, AddsThePacketSizeToTheFigures) {
  DeliveryStats stats;
  stats.last_send_ms = 1.5;
  stats.backend_ms = std::numeric_limits<double>::quiet_NaN();
  stats.empty_polls = 2;
  EXPECT_EQ(json::write(delivery_diagnostics(stats, 10)),
            R"({"backendMs":null,"emptyPolls":2,"lastSendMs":1.5,"packetBytes":10,)"
            R"("packetsDelivered":0,"requestGapMs":0.0})");
}

TEST(VideoResetLine, NamesTheGenerationAndBothObjects) {
  const nlohmann::json message = {{"generation", 1},
                                  {"diagnostics", {{"resetId", 2}}},
                                  {"deliveryDiagnostics", {{"packetBytes", 3}}}};
  EXPECT_EQ(
      video_reset_line(message),
      R"(ORVO_VIDEO_RESET generation=1 diagnostics={"resetId":2} delivery={"packetBytes":3})");
}

TEST(VideoResetLine, WritesAbsentObjectsAsNull) {
  const nlohmann::json message = {{"generation", 5}};
  EXPECT_EQ(video_reset_line(message),
            "ORVO_VIDEO_RESET generation=5 diagnostics=null delivery=null");
}

TEST(StatusShowsCapture, NeedsReadyAndCaptureBothTrue) {
  EXPECT_TRUE(status_shows_capture({{"ready", true}, {"capture", true}}));
  EXPECT_FALSE(status_shows_capture({{"ready", true}, {"capture", false}}));
  EXPECT_FALSE(status_shows_capture({{"ready", false}, {"capture", true}}));
  EXPECT_FALSE(status_shows_capture({{"ready", true}}));
  EXPECT_FALSE(status_shows_capture({{"ready", 1}, {"capture", "true"}}));
  EXPECT_FALSE(status_shows_capture(nlohmann::json::array()));
}

class ControlRefusalTest : public ::testing::Test {
 protected:
  Control enabling(std::optional<std::uint32_t> generation = std::nullopt) {
    return Control{.enabled = true, .request_id = std::nullopt, .generation = generation};
  }
  std::optional<std::string_view> refusal_code(const Control& request) {
    const auto refusal = refusal_before_desktop(session_, request);
    if (!refusal) return std::nullopt;
    return refusal->code;
  }

  sync::Watch<std::uint64_t> controller_{0};
  ViewerSession session_{std::chrono::steady_clock::now(), controller_.subscribe()};
};

TEST_F(ControlRefusalTest, RefusesBeforeAnyVideoWasConfirmed) {
  session_.stream_mode = StreamFormat::hevc_fmp4;
  EXPECT_EQ(refusal_code(enabling()), "video-not-ready");
  const auto refusal = refusal_before_desktop(session_, enabling());
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "请先等待第一帧画面");
}

TEST_F(ControlRefusalTest, RefusesAnOtherGeneration) {
  session_.stream_mode = StreamFormat::hevc_fmp4;
  session_.video_generation = 3;
  session_.video_confirmed = true;
  EXPECT_EQ(refusal_code(enabling(2)), "video-generation-stale");
  EXPECT_EQ(refusal_code(enabling(3)), std::nullopt);
  const auto refusal = refusal_before_desktop(session_, enabling(2));
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->text, "视频代次已变化，等待新画面");
}

TEST_F(ControlRefusalTest, RefusesAnyGenerationInJpegMode) {
  session_.video_confirmed = true;
  EXPECT_EQ(refusal_code(enabling(1)), "video-generation-stale");
  EXPECT_EQ(refusal_code(enabling()), std::nullopt);
}

TEST_F(ControlRefusalTest, ChecksTheGenerationBeforeTheConfirmation) {
  session_.stream_mode = StreamFormat::hevc_fmp4;
  session_.video_generation = 1;
  EXPECT_EQ(refusal_code(enabling(2)), "video-generation-stale");
}

TEST_F(ControlRefusalTest, NeverRefusesGivingControlUp) {
  session_.video_generation = 5;
  const Control disabling{.enabled = false, .request_id = 42, .generation = 1};
  EXPECT_EQ(refusal_code(disabling), std::nullopt);
}

TEST(VideoLease, HoldsForExactlyTheLeaseAndNoLonger) {
  const auto confirmed = std::chrono::steady_clock::now();
  EXPECT_TRUE(video_lease_holds(confirmed, confirmed));
  EXPECT_TRUE(video_lease_holds(confirmed, confirmed + kVideoLease));
  EXPECT_FALSE(video_lease_holds(confirmed, confirmed + kVideoLease + 1ns));
  EXPECT_FALSE(video_lease_holds(std::nullopt, confirmed));
}

TEST(VideoLease, HoldsWhenTheClockReadsEarlierThanTheConfirmation) {
  const auto confirmed = std::chrono::steady_clock::now();
  EXPECT_TRUE(video_lease_holds(confirmed, confirmed - 1s));
}

}  // namespace
}  // namespace orvo::server
