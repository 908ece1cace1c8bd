#include "support/desktop_on_display.h"

#include "platform/media_encoder_standin.h"
#include "platform/x11_capture.h"
#include "platform/x11_input.h"

namespace orvo::testing {

std::shared_ptr<desktop::DesktopService> desktop_service_on(
    const std::string& display, const desktop::DesktopServiceOptions& options,
    std::shared_ptr<platform::input::InputInjector> input) {
  namespace media = platform::media;
  auto encoders = media::make_standin_encoder_system(media::catalogues::nvidia());
  capture::CaptureEnvironment capture{
      platform::capture::make_x11_capture_library({.display = display}),
      platform::system_apartment_runtime(),
      platform::system_clock(),
      {encoders, platform::system_clock(), std::make_shared<hevc_engine::EncoderThreads>()}};
  if (!input) input = platform::input::make_x11_input_injector({.display = display});
  return desktop::DesktopService::create(
      options,
      {capture, std::move(input),
       std::make_shared<hevc_engine::HardwareProbe>(encoders, platform::system_clock()), false});
}

}  // namespace orvo::testing
