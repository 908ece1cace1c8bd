#include "updater/update_state.h"

#include <utility>

namespace orvo::updater {

UpdaterStatus::UpdaterStatus(UpdateState state, std::string current_version,
                             std::optional<std::string> notice)
    : fields_(Fields{std::move(state), std::move(current_version), std::move(notice), false,
                     std::nullopt}) {}

UpdateSnapshot UpdaterStatus::snapshot() {
  auto fields = fields_.lock_ignoring_poison();
  return UpdateSnapshot{fields->state, fields->current_version, fields->notice,
                        fields->restart_pending};
}

bool UpdaterStatus::begin_check() {
  auto fields = fields_.lock_ignoring_poison();
  const bool busy = std::holds_alternative<Checking>(fields->state) ||
                    std::holds_alternative<Downloading>(fields->state) ||
                    std::holds_alternative<Installing>(fields->state);
  if (busy) return false;
  fields->state = Checking{};
  return true;
}

void UpdaterStatus::set_state(UpdateState state, bool restart_pending) {
  auto fields = fields_.lock_ignoring_poison();
  fields->state = std::move(state);
  fields->restart_pending = restart_pending;
}

void UpdaterStatus::finish_check(UpdateState state, std::optional<PendingUpdate> pending) {
  auto fields = fields_.lock_ignoring_poison();
  fields->state = std::move(state);
  fields->pending = std::move(pending);
}

InstallClaim UpdaterStatus::claim_install() {
  auto fields = fields_.lock();
  if (!fields) return std::string("更新状态不可用");
  auto& state = (*fields)->state;
  if (std::holds_alternative<Downloading>(state) || std::holds_alternative<Installing>(state)) {
    return InstallAlreadyRunning{};
  }
  if (!std::holds_alternative<Available>(state)) return std::string("请先检查并等待可用的新版本");
  const auto& pending = (*fields)->pending;
  if (!pending) return std::string("当前没有可用更新");
  state = Downloading{pending->bytes, pending->display_version, 0};
  return *pending;
}

std::optional<PendingUpdate> UpdaterStatus::pending() {
  return fields_.lock_ignoring_poison()->pending;
}

}  // namespace orvo::updater
