#include "wgc_compat/wgc_startup.h"

#include <gtest/gtest.h>

#include "json/json_writer.h"
#include "platform/synthetic_capture.h"
#include "platform/thread_name.h"

namespace orvo::wgc_compat {
namespace {

namespace lib = platform::capture;

std::shared_ptr<lib::SyntheticCaptureLibrary> library_with(
    lib::SyntheticCaptureConfig config = {}) {
  return std::make_shared<lib::SyntheticCaptureLibrary>(std::move(config));
}

TEST(WgcStartup, FullySupportedSystemRequestsEverySetting) {
  auto library = library_with();
  platform::ScriptedApartmentRuntime runtime;
  const WgcStartup startup = build_wgc_startup(*library, runtime, 30);
  EXPECT_EQ(json::write(wgc_capabilities_json(startup)),
            R"({"borderMode":"without-border","callbackPacingEnabled":true,"capabilities":)"
            R"({"borderSettingsSupported":true,"captureSupported":true,)"
            R"("cursorSettingsSupported":true,"dirtyRegionSupported":true,)"
            R"("minimumUpdateIntervalSupported":true,"queryErrors":[]},"cursorMode":"with-cursor",)"
            R"("dirtyRegionMode":"report-only","fps":30,"rejectedOptions":[],)"
            R"("updateIntervalMode":"custom"})");
  EXPECT_TRUE(startup.mta_use.has_value());
  EXPECT_EQ(runtime.live_shared_apartment_uses(), 1);
  EXPECT_EQ(runtime.live_thread_runtimes(), 0) << "the probe thread released its runtime";
}

TEST(WgcStartup, SharedApartmentUseEndsWithTheReport) {
  auto library = library_with();
  platform::ScriptedApartmentRuntime runtime;
  { const WgcStartup startup = build_wgc_startup(*library, runtime, 30); }
  EXPECT_EQ(runtime.live_shared_apartment_uses(), 0);
}

TEST(WgcStartup, PacingFpsIsClampedToOneThroughSixty) {
  struct Case {
    std::uint32_t target, pacing;
  };
  for (const Case c :
       {Case{0, 1}, Case{1, 1}, Case{30, 30}, Case{60, 60}, Case{61, 60}, Case{120, 60}}) {
    EXPECT_EQ(pacing_fps_for(c.target), c.pacing);
  }
}

TEST(WgcStartup, FailedQueriesAreUndeterminedAndListedInQueryOrder) {
  lib::SyntheticCaptureConfig config;
  config.support[1] = std::unexpected(lib::LibraryError{"property lookup failed", "0x80004005"});
  config.support[2] = false;
  config.support[4] = std::unexpected(lib::LibraryError{"no contract", "0x80040154"});
  auto library = library_with(config);
  platform::ScriptedApartmentRuntime runtime;
  const WgcStartup startup = build_wgc_startup(*library, runtime, 30);
  const nlohmann::json json = wgc_capabilities_json(startup);
  EXPECT_EQ(json["capabilities"]["cursorSettingsSupported"], nullptr);
  EXPECT_EQ(json["capabilities"]["borderSettingsSupported"], false);
  EXPECT_EQ(json["capabilities"]["dirtyRegionSupported"], nullptr);
  EXPECT_EQ(json["capabilities"]["queryErrors"],
            nlohmann::json::array({"cursor: property lookup failed; 0x80004005",
                                   "dirty-region: no contract; 0x80040154"}));
  EXPECT_EQ(json["cursorMode"], "system-default");
  EXPECT_EQ(json["borderMode"], "system-default");
  EXPECT_EQ(json["updateIntervalMode"], "custom");
  EXPECT_EQ(json["dirtyRegionMode"], "system-default");
}

TEST(WgcStartup, RuntimeFailuresLeaveEverythingUndetermined) {
  struct Case {
    bool shared_apartment_fails;
    const char* error;
  };
  const Case cases[] = {
      {true, "CoIncrementMTAUsage [0x80004005]: Unspecified error"},
      {false, "RoInitialize [0x80010106]: Cannot change thread mode after it is set."},
  };
  for (const Case& c : cases) {
    auto library = library_with();
    platform::ScriptedApartmentRuntime runtime;
    if (c.shared_apartment_fails) {
      runtime.shared_apartment_failure = platform::error_codes::unspecified_failure;
    } else {
      runtime.thread_runtime_failure = platform::error_codes::changed_thread_mode;
    }
    const WgcStartup startup = build_wgc_startup(*library, runtime, 30);
    EXPECT_EQ(startup.capabilities.query_errors, std::vector<std::string>{c.error});
    EXPECT_FALSE(startup.capabilities.capture_supported);
    EXPECT_FALSE(startup.with_cursor || startup.without_border || startup.custom_update_interval ||
                 startup.dirty_region_report_only);
    EXPECT_EQ(startup.mta_use.has_value(), !c.shared_apartment_fails);
  }
}

TEST(WgcStartup, ProbePanicIsReportedAndTheStartGoesOn) {
  lib::SyntheticCaptureConfig config;
  config.queries_throw = true;
  auto library = library_with(config);
  platform::ScriptedApartmentRuntime runtime;
  const WgcStartup startup = build_wgc_startup(*library, runtime, 30);
  EXPECT_EQ(startup.capabilities.query_errors, std::vector<std::string>{"capability-worker-panic"});
  EXPECT_FALSE(startup.with_cursor);
}

TEST(WgcStartup, ProbeRunsOnItsOwnNamedThread) {
  struct NamingLibrary final : lib::Library {
    std::string seen;
    std::expected<lib::Monitor, lib::LibraryError> primary_monitor() override { return {}; }
    std::optional<lib::DisplayMode> current_display_mode(const lib::Monitor&) override {
      return std::nullopt;
    }
    std::expected<bool, lib::LibraryError> query_support(lib::SupportQuery) override {
      seen = platform::current_thread_name();
      return true;
    }
    std::expected<std::unique_ptr<lib::Session>, lib::StartError> start(
        const lib::SessionSettings&, lib::FrameHandlerFactory) override {
      return std::unexpected(lib::StartError{});
    }
  } library;
  platform::ScriptedApartmentRuntime runtime;
  build_wgc_startup(library, runtime, 30);
  EXPECT_EQ(library.seen, "wgc-capabilitie");
}

}  // namespace
}  // namespace orvo::wgc_compat
