// The hub tests' desktop service stand-in, and the fragment writer that makes their packets.
#pragma once

#include "hevc_engine/fragment_writer.h"
#include "support/recording_backend.h"

namespace orvo::viewer_hub {

using testing::RecordingBackend;

}  // namespace orvo::viewer_hub
