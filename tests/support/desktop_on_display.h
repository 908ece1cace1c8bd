// The real desktop service on an X display, as tests and benchmarks use it: XCB capture, the
// x265-backed encoder presented as an NVIDIA adapter's, and XTest input on the same display
// (or another injector, such as a recording one, when a test must not move the pointer).
#pragma once

#include <memory>
#include <string>

#include "desktop/desktop_service.h"
#include "platform/input.h"

namespace orvo::testing {

std::shared_ptr<desktop::DesktopService> desktop_service_on(
    const std::string& display, const desktop::DesktopServiceOptions& options,
    std::shared_ptr<platform::input::InputInjector> input = nullptr);

}  // namespace orvo::testing
