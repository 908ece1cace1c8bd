// The input requests of the desktop protocol ("pointer", "button", "scroll", "key", "text"): the
// records they become, the table from browser key codes to scan codes, and the bookkeeping of
// keys and buttons that are held down so that they can be released when control ends.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/input.h"

namespace orvo::desktop {

inline constexpr std::size_t kSendInputChunk = 64;

// Keys and buttons sent down through the service and not yet up. A release that the system
// refused stays in the `unreleased` sets and is sent again at the next chance, so nothing stays
// held on the host after a failed injection. Typed text has its key-ups in the same call as its
// key-downs; a call that went through only up to a key-down leaves that UTF-16 unit's key held,
// so it joins the unreleased text units.
struct HeldInputs {
  std::set<std::string> keys;
  std::set<std::uint8_t> buttons;  // 0 left, 1 middle, 2 right
  std::set<std::string> unreleased_keys;
  std::set<std::uint8_t> unreleased_buttons;
  std::multiset<std::uint16_t> unreleased_text_units;
};

struct ScanCode {
  std::uint16_t code = 0;
  bool extended = false;
  friend bool operator==(ScanCode, ScanCode) = default;
};

// The scan code (set 1) of a browser key code ("KeyA", "ArrowLeft", ...); none when unsupported.
std::optional<ScanCode> scan_code_for_key(std::string_view code);

// The whole key-code table, in table order, for tests and listings.
struct KeyEntry {
  std::string_view code;
  ScanCode scan;
};
std::span<const KeyEntry> key_code_table();

// Injects the records in chunks of 64. `inserted` counts the records that went through; on a
// refused chunk the error names how many of that chunk were inserted, and the rest is not sent.
struct SendOutcome {
  std::size_t inserted = 0;
  std::optional<std::string> error;
};
SendOutcome send_inputs(platform::input::InputInjector& injector,
                        std::span<const platform::input::InputRecord> records);

// A normalised coordinate (0..1 over the primary monitor) in absolute units (0..65535).
std::int32_t absolute_coordinate(double normalised);

// Handles one input request; the caller has checked that control is on.
std::expected<void, std::string> handle_input_request(std::string_view type,
                                                      const nlohmann::json& request,
                                                      HeldInputs& held,
                                                      platform::input::InputInjector& injector);

// Sends the releases of every held key and button and of earlier releases that failed (typed
// text's among them), then forgets them; what the system refuses is kept for the next attempt.
// Never fails.
void release_held_inputs(HeldInputs& held, platform::input::InputInjector& injector);

// Sends the releases that failed before, if any; keeps what fails again.
void retry_unreleased_inputs(HeldInputs& held, platform::input::InputInjector& injector);

bool is_input_request(std::string_view type);

}  // namespace orvo::desktop
