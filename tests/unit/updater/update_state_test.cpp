#include "updater/update_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvo::updater {
namespace {

PendingUpdate sample_update() {
  return PendingUpdate{
      "0.2.0", "v0.2.0", "修复若干问题", "https://example/installer.exe", std::string(64, 'a'),
      1234};
}

const std::vector<UpdateState>& every_state() {
  static const std::vector<UpdateState> states = {Disabled{},
                                                  Checking{},
                                                  UpToDate{},
                                                  Available{1234, "v0.2.0", "notes"},
                                                  Downloading{1234, "v0.2.0", 10},
                                                  Installing{"v0.2.0"},
                                                  Failed{"网络错误"}};
  return states;
}

TEST(UpdaterStatus, SnapshotCopiesEverythingButThePendingUpdate) {
  UpdaterStatus status(Checking{}, "0.1.5", std::string("上次安装未完成: x。安装日志: y"));
  status.finish_check(Available{1234, "v0.2.0", "n"}, sample_update());
  status.set_state(Installing{"v0.2.0"}, true);
  EXPECT_EQ(status.snapshot(),
            (UpdateSnapshot{Installing{"v0.2.0"}, "0.1.5",
                            std::string("上次安装未完成: x。安装日志: y"), true}));
  EXPECT_EQ(status.pending(), sample_update());
}

TEST(UpdaterStatus, BeginCheckOnlyWhenNothingRuns) {
  for (const UpdateState& state : every_state()) {
    SCOPED_TRACE(state.index());
    UpdaterStatus status(state, "0.1.5", std::nullopt);
    status.finish_check(state, sample_update());
    const bool busy = std::holds_alternative<Checking>(state) ||
                      std::holds_alternative<Downloading>(state) ||
                      std::holds_alternative<Installing>(state);
    EXPECT_EQ(status.begin_check(), !busy);
    EXPECT_EQ(status.snapshot().state, busy ? state : UpdateState(Checking{}));
    EXPECT_EQ(status.pending(), sample_update()) << "a check keeps the pending update";
  }
}

TEST(UpdaterStatus, ClaimInstallFollowsTheState) {
  for (const UpdateState& state : every_state()) {
    SCOPED_TRACE(state.index());
    UpdaterStatus status(Checking{}, "0.1.5", std::nullopt);
    status.finish_check(state, sample_update());
    const InstallClaim claim = status.claim_install();
    if (std::holds_alternative<Available>(state)) {
      EXPECT_EQ(std::get<PendingUpdate>(claim), sample_update());
      EXPECT_EQ(status.snapshot().state, UpdateState(Downloading{1234, "v0.2.0", 0}));
    } else if (std::holds_alternative<Downloading>(state) ||
               std::holds_alternative<Installing>(state)) {
      EXPECT_TRUE(std::holds_alternative<InstallAlreadyRunning>(claim));
      EXPECT_EQ(status.snapshot().state, state);
    } else {
      EXPECT_EQ(std::get<std::string>(claim), "请先检查并等待可用的新版本");
      EXPECT_EQ(status.snapshot().state, state);
    }
  }
}

TEST(UpdaterStatus, AvailableWithoutPendingUpdateIsRefused) {
  UpdaterStatus status(Checking{}, "0.1.5", std::nullopt);
  status.finish_check(Available{1, "v1", ""}, std::nullopt);
  EXPECT_EQ(std::get<std::string>(status.claim_install()), "当前没有可用更新");
  EXPECT_EQ(status.snapshot().state, UpdateState(Available{1, "v1", ""}));
}

TEST(UpdaterStatus, ClaimLeavesRestartPendingAlone) {
  UpdaterStatus status(Checking{}, "0.1.5", std::nullopt);
  status.set_state(Checking{}, true);
  status.finish_check(Available{1234, "v0.2.0", "n"}, sample_update());
  ASSERT_TRUE(std::holds_alternative<PendingUpdate>(status.claim_install()));
  EXPECT_TRUE(status.snapshot().restart_pending);
}

}  // namespace
}  // namespace orvo::updater
