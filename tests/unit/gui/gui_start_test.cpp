// The start-up's fixed texts and its process default, in process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bin/orvo-gui/gui_main.h"
#include "server/build_label.h"

namespace orvo::gui {
namespace {

TEST(GuiStart, TheVersionLineHoldsTheBuildsIdentityWithItsKeysInByteOrder) {
  EXPECT_EQ(version_json_line(),
            R"({"architecture":"x86_64","buildId":")" + std::string(server::kBuildLabel) +
                R"(","defaultVideoFps":30,"frpAutomaticProvisioningCompiled":false,)"
                R"("frpControlProtocol":1,"frpInProcessCompiled":false,"gpuPipelineDefault":true,)"
                R"("jpegFallbackDisabled":true,"product":"Orvo","releaseVersion":"0.1.5",)"
                R"("updateChannel":"experimental","updateVariant":"gpu-nv12-v1-fmp4-no-jpeg"})");
  EXPECT_TRUE(std::string(server::kBuildLabel).starts_with("v0.1.5 build "));
}

TEST(GuiStart, TheUsageTextEndsWithOneLineFeed) {
  EXPECT_TRUE(usage_text().starts_with("Orvo Windows GUI\n\nUsage:\n  orvo-gui.exe [--autostart]"));
  EXPECT_TRUE(usage_text().ends_with("no credentials go on the command line.\n"));
  EXPECT_FALSE(usage_text().ends_with("\n\n"));
}

TEST(GuiStart, TheGpuPipelineDefaultIsSetOnlyWhenTheVariableIsMissing) {
  ::unsetenv("ORVO_GPU_PIPELINE");
  set_gpu_pipeline_default();
  EXPECT_STREQ(std::getenv("ORVO_GPU_PIPELINE"), "gpu-nv12");

  for (const char* kept : {"", "cpu", "gpu-nv12 "}) {
    ::setenv("ORVO_GPU_PIPELINE", kept, 1);
    set_gpu_pipeline_default();
    EXPECT_STREQ(std::getenv("ORVO_GPU_PIPELINE"), kept);
  }
  ::unsetenv("ORVO_GPU_PIPELINE");
}

}  // namespace
}  // namespace orvo::gui
