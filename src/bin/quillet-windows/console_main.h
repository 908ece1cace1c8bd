// The console program's whole life: options, the desktop service, the server, the banner, and
// the wait for Ctrl+C (or another console control event) before the server is stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop/desktop_service.h"
#include "settings/program_arguments.h"

namespace orvo::console {

// Runs on the main thread until a stop; the error is the text the program ends with.
// The arguments are wiped once the options have been read.
std::expected<void, std::string> console_main(settings::ProgramArguments& args);

// A service that captures nothing yet, with the values clamped into the ranges it supports.
std::shared_ptr<desktop::DesktopService> build_desktop_service(std::uint32_t jpeg_width,
                                                               std::uint8_t jpeg_quality,
                                                               std::uint8_t fps);

std::string ctrl_c_install_error(std::string_view description);

// The line written for a returned error: Error: "<text>" with quotes, backslashes and control
// characters escaped, everything else (Chinese text included) as it is.
std::string error_line(std::string_view text);

// The capture line of the banner, which follows ORVO_GPU_PIPELINE.
std::string capture_banner_line(std::uint8_t fps, std::uint32_t jpeg_width,
                                std::uint8_t jpeg_quality);

}  // namespace orvo::console
