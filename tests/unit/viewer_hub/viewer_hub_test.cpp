// The viewer hub against a recording desktop service and a manual clock: registration, control
// arbitration, the JPEG cache, replay of HEVC packets, stream switching and clean-up.
#include "viewer_hub/viewer_hub.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "hub_fixture.h"
#include "json/json_writer.h"
#include "support/hevc_units.h"
#include "support/mp4_boxes.h"

namespace orvo::viewer_hub {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

class Hub : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<RecordingBackend>();
    hub_ = ViewerHub::create(backend_, pool_.executor(), clock_);
  }

  std::shared_ptr<ViewerLease> join() {
    auto lease = hub_->register_viewer();
    EXPECT_TRUE(lease) << lease.error();
    return *lease;
  }

  HubReply send(const std::shared_ptr<ViewerLease>& lease, const nlohmann::json& request) {
    const std::string text = json::write(request);
    return hub_->handle_hub_request(
        lease, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }

  void expect_ok(const std::shared_ptr<ViewerLease>& lease, const nlohmann::json& request) {
    const auto reply = send(lease, request);
    ASSERT_TRUE(reply) << json::write(request) << ": " << reply.error();
    EXPECT_EQ(std::string(reply->begin(), reply->end()), R"({"ok":true})");
  }

  void expect_error(const std::shared_ptr<ViewerLease>& lease, const nlohmann::json& request,
                    const std::string& text) {
    const auto reply = send(lease, request);
    ASSERT_FALSE(reply) << json::write(request);
    EXPECT_EQ(reply.error(), text);
  }

  nlohmann::json status_of(const std::shared_ptr<ViewerLease>& lease) {
    const auto reply = send(lease, {{"type", "status"}});
    EXPECT_TRUE(reply);
    return nlohmann::json::parse(reply->begin(), reply->end());
  }

  // Drops a lease and waits until the hub has released the viewer.
  void leave(std::shared_ptr<ViewerLease>& lease) {
    auto released = lease->released();
    lease.reset();
    released->wait();
  }

  // Runs `action` on another thread while a request of `lease` holds the hub lock; true when it
  // finished meanwhile. The deadline is generous: only a wait for the hub lock misses it.
  bool completes_while_hub_is_busy(const std::shared_ptr<ViewerLease>& lease,
                                   std::function<void()> action) {
    std::future<void> done;
    bool completed = false;
    backend_->set_on_request([&](const std::string& type) {
      if (type != "status") return;
      done = std::async(std::launch::async, action);
      completed = done.wait_for(30s) == std::future_status::ready;
    });
    EXPECT_TRUE(send(lease, {{"type", "status"}}));
    backend_->set_on_request(nullptr);
    done.get();
    return completed;
  }

  std::vector<std::string> requests_since(std::size_t from) {
    const auto all = backend_->requests();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end());
  }

  sync::BlockingPool pool_{2, "hub-cleanup"};
  std::shared_ptr<platform::ManualClock> clock_ = std::make_shared<platform::ManualClock>();
  std::shared_ptr<RecordingBackend> backend_;
  std::shared_ptr<ViewerHub> hub_;
};

TEST_F(Hub, SixteenViewersAtMostAndIdsOnlyGrow) {
  std::vector<std::shared_ptr<ViewerLease>> leases;
  for (int i = 0; i < 16; ++i)
    leases.push_back(join());
  EXPECT_EQ(leases.back()->connection_id(), 16u);
  EXPECT_EQ(hub_->viewer_count(), 16u);
  const auto refused = hub_->register_viewer();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "观看人数已达上限");
  leave(leases[3]);
  const auto next = hub_->register_viewer();
  ASSERT_TRUE(next);
  EXPECT_EQ((*next)->connection_id(), 17u);
}

TEST_F(Hub, ADeeplyNestedRequestIsRefusedBeforeItReachesTheService) {
  auto viewer = join();
  backend_->forget();
  const std::string deep =
      R"({"type":"status","pad":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
  const auto reply = hub_->handle_hub_request(
      viewer, std::span(reinterpret_cast<const std::uint8_t*>(deep.data()), deep.size()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "nesting deeper than 64 levels");
  EXPECT_TRUE(backend_->requests().empty());
  EXPECT_TRUE(send(viewer, {{"type", "status"}})) << "the hub still answers";
}

TEST_F(Hub, AStatusReplyThatIsNoObjectIsRefusedAndTheHubGoesOn) {
  auto viewer = join();
  for (const char* reply : {"[]", "1", "\"x\"", "true", "null"}) {
    backend_->set_status(nlohmann::json::parse(reply));
    expect_error(viewer, {{"type", "status"}}, "桌面后台响应无效");
  }
  backend_->set_status({{"capture", true}});
  EXPECT_TRUE(send(viewer, {{"type", "status"}})) << "the hub lock is still usable";
  EXPECT_EQ(hub_->viewer_count(), 1u);
}

TEST_F(Hub, BeginReachesTheServiceOnceAndAFailedBeginIsUndone) {
  auto a = join();
  auto b = join();
  backend_->fail("begin", "屏幕采集正在重启，请稍候");
  expect_error(a, {{"type", "begin"}, {"format", "jpeg"}}, "屏幕采集正在重启，请稍候");
  EXPECT_THAT(backend_->requests(), ElementsAre(R"({"type":"begin"})", R"({"type":"end"})"));
  backend_->succeed("begin");
  expect_ok(a, {{"type", "begin"}});
  expect_ok(b, {{"type", "begin"}});
  EXPECT_EQ(backend_->count("begin"), 2u) << "the failed one and the first successful one";
}

TEST_F(Hub, ControlMovesThroughNobodyAndTheWatchSeesEveryStep) {
  auto a = join();
  auto b = join();
  auto watch = hub_->controller_watch().subscribe();
  std::vector<std::uint64_t> seen;
  std::mutex seen_mutex;
  watch.on_change([&] {
    std::lock_guard lock(seen_mutex);
    seen.push_back(hub_->controller_watch().value());
  });

  expect_ok(a, {{"type", "control"}, {"enabled", true}});
  const std::size_t before = backend_->requests().size();
  expect_ok(b, {{"type", "control"}, {"enabled", true}, {"requestId", 7}});
  EXPECT_THAT(requests_since(before),
              ElementsAre(R"({"enabled":false,"type":"control"})",
                          R"({"enabled":true,"requestId":7,"type":"control"})"));
  EXPECT_THAT(seen, ElementsAre(0u, a->connection_id(), 0u, b->connection_id()));

  // Input and release from the viewer that lost control.
  const std::size_t sent = backend_->requests().size();
  expect_error(a, {{"type", "key"}, {"code", "KeyA"}, {"down", true}},
               "控制权已移交，请重新开启控制");
  expect_ok(a, {{"type", "release"}});
  EXPECT_EQ(backend_->requests().size(), sent) << "nothing reached the service";
  expect_ok(b, {{"type", "release"}});
  expect_ok(b, {{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
  EXPECT_THAT(requests_since(sent),
              ElementsAre(R"({"type":"release"})", R"({"type":"pointer","x":0.5,"y":0.5})"));
  // Disabling by someone else changes nothing; by the controller it ends control.
  expect_ok(a, {{"type", "control"}, {"enabled", false}});
  EXPECT_EQ(hub_->controller_watch().value(), b->connection_id());
  expect_ok(b, {{"type", "control"}, {"enabled", false}});
  EXPECT_EQ(hub_->controller_watch().value(), 0u);
}

TEST_F(Hub, AFailedEnableLeavesNobodyInControl) {
  auto a = join();
  auto b = join();
  expect_ok(a, {{"type", "control"}, {"enabled", true}});
  backend_->fail(R"({"enabled":true,"type":"control"})", "屏幕采集或输入权限尚未就绪");
  const std::size_t before = backend_->requests().size();
  expect_error(b, {{"type", "control"}, {"enabled", true}}, "屏幕采集或输入权限尚未就绪");
  EXPECT_THAT(requests_since(before), ElementsAre(R"({"enabled":false,"type":"control"})",
                                                  R"({"enabled":true,"type":"control"})",
                                                  R"({"enabled":false,"type":"control"})"));
  EXPECT_EQ(hub_->controller_watch().value(), 0u);
  EXPECT_EQ(status_of(a)["controllerActive"], false);
}

TEST_F(Hub, StatusIsAmendedAndALostDesktopDropsTheController) {
  auto a = join();
  auto b = join();
  expect_ok(a, {{"type", "control"}, {"enabled", true}});
  auto s = status_of(a);
  EXPECT_EQ(s["control"], true);
  EXPECT_EQ(s["viewers"], 2);
  EXPECT_EQ(s["controllerActive"], true);
  s = status_of(b);
  EXPECT_EQ(s["control"], false) << "the desktop says true, but b does not control";
  EXPECT_EQ(s["controllerActive"], true);

  backend_->set_status({{"capture", true}, {"control", true}, {"ready", false}, {"input", true}});
  const std::size_t before = backend_->requests().size();
  s = status_of(b);
  EXPECT_EQ(s["control"], false);
  EXPECT_EQ(s["controllerActive"], false);
  EXPECT_THAT(requests_since(before),
              ElementsAre(R"({"type":"status"})", R"({"enabled":false,"type":"control"})"));
  EXPECT_EQ(hub_->controller_watch().value(), 0u);
}

TEST_F(Hub, PicturesComeFromAFortyMillisecondCache) {
  auto a = join();
  auto b = join();
  backend_->frame = {1, 2, 3};
  const auto first = send(a, {{"type", "frame"}});
  clock_->advance(39ms);
  const auto second = send(b, {{"type", "frame"}});
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, backend_->frame);
  EXPECT_EQ(backend_->count("frame"), 1u);
  // Both viewers hold the service's own reply: the picture is shared, not copied.
  EXPECT_EQ(first->data(), backend_->last_frame_reply);
  EXPECT_EQ(second->data(), backend_->last_frame_reply);
  clock_->advance(1ms);
  backend_->frame = {};
  const auto third = send(a, {{"type", "frame"}});
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->empty());
  EXPECT_EQ(backend_->count("frame"), 2u) << "40 ms old is too old";
  clock_->advance(10ms);
  EXPECT_TRUE(send(b, {{"type", "frame"}})->empty()) << "an empty picture is cached too";
  EXPECT_EQ(backend_->count("frame"), 2u);

  backend_->frame = Bytes(kMaxFrameBytes + 1, 0);
  clock_->advance(50ms);
  expect_error(a, {{"type", "frame"}}, "画面数据过大");
}

TEST_F(Hub, APictureIsAgedFromWhenItArrived) {
  auto a = join();
  auto b = join();
  for (const auto fetch : {30ms, 40ms}) {
    clock_->advance(1s);  // past any cached picture
    backend_->forget();
    backend_->on_request = [&](const std::string& type) {
      if (type == "frame") clock_->advance(fetch);
    };
    ASSERT_TRUE(send(a, {{"type", "frame"}}));
    clock_->advance(39ms);
    ASSERT_TRUE(send(b, {{"type", "frame"}}));
    EXPECT_EQ(backend_->count("frame"), 1u) << "a fetch of " << fetch.count() << " ms";
  }
  backend_->on_request = nullptr;
}

TEST_F(Hub, ALateViewerStartsAtTheNewestKeyframe) {
  auto a = join();
  expect_ok(a, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  testing::hevc::PacketMaker maker;
  const Bytes reset = maker.next();
  const Bytes second = maker.next();
  const Bytes keyframe = maker.next(true);
  const Bytes fourth = maker.next();
  for (const Bytes& packet : {reset, second, keyframe, fourth})
    backend_->push_packet(packet);

  EXPECT_EQ(*send(a, {{"type", "video_packet"}}), reset);
  EXPECT_EQ(*send(a, {{"type", "video_packet"}}), second);

  auto b = join();
  expect_ok(b, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  EXPECT_EQ(*send(a, {{"type", "video_packet"}}), keyframe);
  const sync::SharedBuffer joined = *send(b, {{"type", "video_packet"}});
  const auto parts = testing::mp4::split_video_packet(joined);
  ASSERT_TRUE(parts);
  EXPECT_EQ(nlohmann::json::parse(parts->header)["reset"], true) << "a join packet";
  const auto boxes = testing::mp4::parse_boxes(parts->body);
  ASSERT_TRUE(boxes);
  EXPECT_EQ(testing::mp4::box_types(*boxes),
            (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
  EXPECT_EQ(*send(b, {{"type", "video_packet"}}), fourth);
  EXPECT_EQ(*send(a, {{"type", "video_packet"}}), fourth) << "pulled once from the service";
  EXPECT_TRUE(send(a, {{"type", "video_packet"}})->empty());
  EXPECT_EQ(backend_->count("video_packet"), 5u);
}

// A viewer session that sees the capture not ready takes only a reset packet next; packets left
// in the ring from before would end it, and a new viewer would start on the lost screen.
TEST_F(Hub, AStatusWithoutTheStreamEndsItsGenerationForEveryViewer) {
  auto a = join();
  auto b = join();
  expect_ok(a, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  expect_ok(b, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  testing::hevc::PacketMaker maker;
  const Bytes reset = maker.next();
  const Bytes second = maker.next();
  const Bytes third = maker.next();
  for (const Bytes& packet : {reset, second, third})
    backend_->push_packet(packet);
  EXPECT_EQ(*send(a, {{"type", "video_packet"}}), reset);
  EXPECT_EQ(*send(b, {{"type", "video_packet"}}), reset);
  EXPECT_EQ(*send(b, {{"type", "video_packet"}}), second);
  EXPECT_EQ(*send(b, {{"type", "video_packet"}}), third);  // a has not had second and third

  const nlohmann::json lost = {
      {"capture", true}, {"control", false}, {"ready", false}, {"input", true}};
  backend_->set_status(lost);
  status_of(b);
  EXPECT_TRUE(send(a, {{"type", "video_packet"}})->empty()) << "nothing of the lost stream";
  auto c = join();
  expect_ok(c, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  EXPECT_TRUE(send(c, {{"type", "video_packet"}})->empty()) << "no keyframe of the lost screen";

  // The next stream begins with its reset, which every viewer gets first.
  testing::hevc::PacketMaker next_stream;
  const Bytes new_reset = next_stream.next();
  const Bytes new_second = next_stream.next();
  backend_->push_packet(new_reset);
  backend_->push_packet(new_second);
  for (const auto* viewer : {&a, &b, &c}) {
    EXPECT_EQ(*send(*viewer, {{"type", "video_packet"}}), new_reset);
    EXPECT_EQ(*send(*viewer, {{"type", "video_packet"}}), new_second);
  }

  // A status that shows the stream leaves the ring alone.
  backend_->set_status({{"capture", true}, {"control", false}, {"ready", true}, {"input", true}});
  const Bytes third_of_new = next_stream.next();
  backend_->push_packet(third_of_new);
  EXPECT_EQ(*send(a, {{"type", "video_packet"}}), third_of_new);
  status_of(a);
  EXPECT_EQ(*send(b, {{"type", "video_packet"}}), third_of_new);
}

// The service takes the format of a "stream" request before it starts capture, so a switch to
// JPEG that fails while capture restarts has still ended its HEVC stream.
TEST_F(Hub, ASwitchToJpegThatFailsStillTakesTheHubOffHevc) {
  auto a = join();
  auto b = join();
  expect_ok(a, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  testing::hevc::PacketMaker maker;
  const Bytes reset = maker.next();
  backend_->push_packet(reset);
  EXPECT_EQ(*send(a, {{"type", "video_packet"}}), reset);

  const std::string to_jpeg = R"({"format":"jpeg","preserveControl":true,"type":"stream"})";
  backend_->fail(to_jpeg, "屏幕采集正在重启，请稍候");
  leave(a);  // the last HEVC viewer; b stays on JPEG
  EXPECT_EQ(backend_->requests().back(), to_jpeg);

  auto c = join();
  const std::size_t before = backend_->requests().size();
  expect_ok(c, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  EXPECT_THAT(requests_since(before),
              ElementsAre(R"({"format":"hevc-fmp4","preserveControl":true,"type":"stream"})"))
      << "HEVC is switched on again, not taken for running";
  EXPECT_TRUE(send(c, {{"type", "video_packet"}})->empty()) << "the old stream is gone";
}

TEST_F(Hub, HevcRunsWhileAnyViewerWantsIt) {
  auto a = join();
  auto b = join();
  expect_error(a, {{"type", "stream"}, {"format", "HEVC"}}, "不支持的画面格式");
  expect_error(a, {{"type", "stream"}}, "不支持的画面格式");
  expect_ok(a, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  const std::size_t after_first = backend_->requests().size();
  expect_ok(b, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  EXPECT_EQ(backend_->requests().size(), after_first) << "HEVC already runs";
  expect_ok(a, {{"type", "stream"}, {"format", "jpeg"}});
  EXPECT_EQ(backend_->requests().size(), after_first) << "b still wants HEVC";
  expect_ok(b, {{"type", "stream"}, {"format", "jpeg"}});
  EXPECT_THAT(requests_since(after_first),
              ElementsAre(R"({"format":"jpeg","preserveControl":true,"type":"stream"})"));
  EXPECT_EQ(backend_->requests()[0],
            R"({"format":"hevc-fmp4","preserveControl":true,"type":"stream"})");
}

TEST_F(Hub, AStreamSwitchRestoresTheControllersControl) {
  auto a = join();
  expect_ok(a, {{"type", "control"}, {"enabled", true}});
  backend_->set_status({{"capture", true}, {"control", false}, {"ready", true}, {"input", true}});
  const std::size_t before = backend_->requests().size();
  expect_ok(a, {{"type", "stream"}, {"format", "hevc-fmp4"}});
  EXPECT_THAT(requests_since(before),
              ElementsAre(R"({"format":"hevc-fmp4","preserveControl":true,"type":"stream"})",
                          R"({"type":"status"})", R"({"enabled":true,"type":"control"})"));
  EXPECT_EQ(hub_->controller_watch().value(), a->connection_id());
}

TEST_F(Hub, LeavingViewersCleanUpWhatIsTheirs) {
  auto a = join();
  auto b = join();
  auto c = join();
  expect_ok(a, {{"type", "begin"}});
  expect_ok(a, {{"type", "control"}, {"enabled", true}});
  expect_ok(b, {{"type", "stream"}, {"format", "hevc-fmp4"}});

  std::size_t before = backend_->requests().size();
  leave(c);
  EXPECT_TRUE(requests_since(before).empty()) << "c held nothing";
  leave(a);
  EXPECT_THAT(requests_since(before), ElementsAre(R"({"enabled":false,"type":"control"})"));
  before = backend_->requests().size();
  leave(b);
  EXPECT_THAT(requests_since(before), ElementsAre(R"({"type":"end"})"))
      << "the last viewer ends the session (the stream is reset with it)";
  auto d = join();
  expect_ok(d, {{"type", "begin"}});
  EXPECT_EQ(backend_->count("begin"), 2u) << "a new session begins again";
}

TEST_F(Hub, ReleaseRunsOnTheBlockingPoolAndNeverOnTheDroppingThread) {
  auto a = join();
  expect_ok(a, {{"type", "begin"}});
  // The last reference goes while the hub lock is held (inside a request of another viewer).
  auto b = join();
  std::shared_ptr<ViewerLease> held = a;
  a.reset();
  auto released = held->released();
  backend_->on_request = [&](const std::string& type) {
    if (type == "status") held.reset();
  };
  ASSERT_TRUE(send(b, {{"type", "status"}}));
  released->wait();
  backend_->on_request = nullptr;
  EXPECT_EQ(hub_->viewer_count(), 1u);
  leave(b);
  const auto threads = backend_->threads();
  EXPECT_EQ(threads.back(), "hub-cleanup") << "the session's end ran on the pool";
}

TEST_F(Hub, AThrowingCleanupIsReportedAndTheViewerStillLeaves) {
  auto a = join();
  expect_ok(a, {{"type", "begin"}});
  backend_->on_request = [](const std::string& type) {
    if (type == "end") throw std::runtime_error("desktop service gone");
  };
  ::testing::internal::CaptureStderr();
  leave(a);
  const std::string errors = ::testing::internal::GetCapturedStderr();
  backend_->on_request = nullptr;
  EXPECT_THAT(errors, ::testing::HasSubstr("Orvo viewer release failed: desktop service gone\n"));
  EXPECT_EQ(backend_->requests().back(), R"({"type":"end"})");
}

// The executor refuses (the server is stopping) while another viewer's request holds the hub
// lock: the release must neither run inline nor wait for the lock.
TEST_F(Hub, ALeaseDroppedWhenThePoolRefusesNeverWaitsForTheHubLock) {
  hub_ = ViewerHub::create(
      backend_, [](std::function<void()>) { throw std::runtime_error("pool stopped"); }, clock_);
  auto a = join();
  auto b = join();
  expect_ok(a, {{"type", "control"}, {"enabled", true}});
  auto released = a->released();
  EXPECT_TRUE(completes_while_hub_is_busy(b, [&] { a.reset(); }));
  released->wait();
  EXPECT_EQ(hub_->viewer_count(), 1u);
  EXPECT_EQ(backend_->requests().back(), R"({"enabled":false,"type":"control"})");
  EXPECT_EQ(backend_->threads().back(), "hub-release");
}

std::size_t threads_of_this_process() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

// The hub's own thread is for releases the executor refuses; a hub that never meets one starts
// none, so that making a hub stays cheap.
TEST_F(Hub, StartsItsOwnThreadOnlyForARefusedRelease) {
  const std::size_t before = threads_of_this_process();
  auto refusing = ViewerHub::create(
      backend_, [](std::function<void()>) { throw std::runtime_error("pool stopped"); }, clock_);
  auto lease = refusing->register_viewer();
  ASSERT_TRUE(lease);
  EXPECT_EQ(threads_of_this_process(), before);
  auto released = (*lease)->released();
  lease->reset();
  released->wait();
  EXPECT_EQ(threads_of_this_process(), before + 1);
}

TEST_F(Hub, CountingViewersNeverWaitsForTheHubLock) {
  auto a = join();
  auto b = join();
  std::size_t count = 0;
  EXPECT_TRUE(completes_while_hub_is_busy(a, [&] { count = hub_->viewer_count(); }));
  EXPECT_EQ(count, 2u);
}

TEST_F(Hub, AnUnusableHubLockStillEndsControlAndTheSession) {
  auto a = join();
  auto b = join();
  expect_ok(a, {{"type", "begin"}});
  expect_ok(a, {{"type", "control"}, {"enabled", true}});
  backend_->on_request = [](const std::string& type) {
    if (type == "frame") throw std::runtime_error("desktop failed mid-request");
  };
  EXPECT_THROW(send(a, {{"type", "frame"}}), std::runtime_error);
  backend_->on_request = nullptr;
  expect_error(b, {{"type", "status"}}, "共享桌面锁不可用");
  EXPECT_FALSE(hub_->register_viewer());
  EXPECT_EQ(hub_->viewer_count(), 0u);

  std::size_t before = backend_->requests().size();
  leave(a);
  EXPECT_THAT(requests_since(before), ElementsAre(R"({"enabled":false,"type":"control"})"));
  EXPECT_EQ(hub_->controller_watch().value(), 0u);
  before = backend_->requests().size();
  leave(b);
  EXPECT_THAT(requests_since(before),
              ElementsAre(R"({"enabled":false,"type":"control"})", R"({"type":"end"})"))
      << "the last viewer still stops capture";
}

TEST_F(Hub, UnknownAndMalformedRequests) {
  auto a = join();
  expect_error(a, {{"type", "dance"}}, "未知桌面请求");
  expect_error(a, nlohmann::json::array({"frame"}), "未知桌面请求");
  const std::string broken = "{\"type\":";
  const auto reply = hub_->handle_hub_request(
      a, std::span(reinterpret_cast<const std::uint8_t*>(broken.data()), broken.size()));
  ASSERT_FALSE(reply);
  EXPECT_THAT(reply.error(), ::testing::HasSubstr("parse error"));
  backend_->fail("status", "桌面状态锁不可用");
  expect_error(a, {{"type", "status"}}, "桌面状态锁不可用");
}

// Sixteen viewers pull pictures and packets while control moves between them; run under
// ThreadSanitizer in the sanitizer build.
TEST_F(Hub, SixteenViewersAtOnce) {
  std::vector<std::shared_ptr<ViewerLease>> leases;
  for (int i = 0; i < 16; ++i)
    leases.push_back(join());
  expect_ok(leases[0], {{"type", "begin"}});
  // Half of them watch HEVC; the service hands out packets from then on, a reset packet first.
  for (std::size_t v = 0; v < leases.size(); v += 2) {
    expect_ok(leases[v], {{"type", "stream"}, {"format", "hevc-fmp4"}});
  }
  testing::hevc::PacketMaker maker;
  for (int i = 0; i < 200; ++i)
    backend_->push_packet(maker.next(i % 30 == 0));
  std::atomic<int> packets{0};
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> viewers;
    for (int v = 0; v < 16; ++v) {
      viewers.emplace_back([&, v] {
        std::mt19937 random(static_cast<unsigned>(v));
        auto& lease = leases[static_cast<std::size_t>(v)];
        for (int i = 0; i < 150; ++i) {
          const int what = static_cast<int>(random() % 5);
          HubReply reply;
          if (what == 0) reply = send(lease, {{"type", "control"}, {"enabled", true}});
          if (what == 1) reply = send(lease, {{"type", "pointer"}, {"x", 0.5}, {"y", 0.5}});
          if (what == 2) reply = send(lease, {{"type", "frame"}});
          if (what == 3) reply = send(lease, {{"type", "status"}});
          if (what == 4) {
            reply = send(lease, {{"type", "video_packet"}});
            if (reply && !reply->empty()) ++packets;
          }
          if (!reply && reply.error() != "控制权已移交，请重新开启控制") {
            ADD_FAILURE() << reply.error();
            ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(packets.load(), 0);
  // Someone enabled control last: the hub's controller, its watch and every status agree on
  // that one registered viewer.
  const std::uint64_t controller = hub_->controller_watch().value();
  std::set<std::uint64_t> ids;
  for (const auto& lease : leases)
    ids.insert(lease->connection_id());
  EXPECT_EQ(ids.size(), 16u);
  EXPECT_TRUE(ids.contains(controller)) << controller;
  for (const auto& lease : leases) {
    const auto status = status_of(lease);
    EXPECT_EQ(status["control"], lease->connection_id() == controller);
    EXPECT_EQ(status["controllerActive"], true);
  }
  for (auto& lease : leases)
    leave(lease);
  EXPECT_EQ(hub_->viewer_count(), 0u);
  EXPECT_EQ(backend_->requests().back(), R"({"type":"end"})");
}

}  // namespace
}  // namespace orvo::viewer_hub
