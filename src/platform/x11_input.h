// Input injection into an X display through the XTest extension: absolute pointer positions
// over the primary monitor, buttons, the wheel in notches, keys by scan code and typed text of
// any Unicode character.
#pragma once

#include <memory>
#include <string>

#include "platform/input.h"

namespace orvo::platform::input {

struct X11InputOptions {
  // The display to inject into; empty means the DISPLAY environment variable.
  std::string display;
};

// Connects lazily and reconnects after the X server went away; records that cannot be
// injected count as not inserted. A key it holds down does not auto-repeat on the server: its
// keycode's repeat is off until the key-up, then as it was. Destroyed, it lets go of the keys it
// still holds.
std::shared_ptr<InputInjector> make_x11_input_injector(X11InputOptions options = {});

}  // namespace orvo::platform::input
