// The start-up's fixed texts and its process defaults, in process (and in a child process where
// a test changes what the whole process is allowed).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bin/orvo-gui/gui_main.h"
#include "platform/files.h"
#include "server/build_label.h"
#include "settings/user_settings.h"
#include "support/file_checks.h"
#include "support/programs.h"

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

// Under a file-size limit the settings write of a start of sharing used to end the program with
// SIGXFSZ, leaving its temporary file behind (one more per crash). The start-up ignores the
// signal, so the write fails with its text; the temporary file goes, and so do the ones an
// earlier crash left.
TEST(GuiStart, UnderAFileSizeLimitTheSettingsWriteFailsWithItsTextAndLeavesNothing) {
  testing::TempDir app_data;
  const std::filesystem::path folder = app_data.path() / "Orvo";
  std::filesystem::create_directories(folder);
  const std::string left_by_a_crash = "settings.json.tmp-0123456789abcdef";
  ASSERT_TRUE(platform::write_file_bytes(folder / left_by_a_crash, "{\n  \"enc"));

  int report[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The start-up takes the machine's single-instance name: in a network namespace of its own
    // the child can meet no running copy of the program (and none meets it).
    if (::unshare(CLONE_NEWNET) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) ::_exit(77);
    std::signal(SIGXFSZ, SIG_DFL);
    ::setenv("LOCALAPPDATA", app_data.path().c_str(), 1);
    ::unsetenv("DISPLAY");
    const WindowToolkit toolkit{[](std::string_view) { return 3; },
                                [&](LaunchConfig config) {
                                  // What the share controller does once sharing has started, with
                                  // room for 16 bytes.
                                  rlimit limit{};
                                  ::getrlimit(RLIMIT_FSIZE, &limit);
                                  limit.rlim_cur = 16;
                                  ::setrlimit(RLIMIT_FSIZE, &limit);
                                  const auto written = settings::write_started_session(
                                      *settings::settings_path(), config.options);
                                  const std::string text = written ? "written" : written.error();
                                  (void)!::write(report[1], text.data(), text.size());
                                  return 0;
                                }};
    settings::ProgramArguments args({"orvo-gui", "--no-updates"});
    ::_exit(gui_main(args, toolkit));
  }
  ::close(report[1]);
  const std::string reported = testing::read_to_end(report[0]);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "no network namespace of its own for the child";
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(reported, "无法保存用户设置");
  EXPECT_EQ(testing::names_in(folder), std::vector<std::string>{});
}

}  // namespace
}  // namespace orvo::gui
