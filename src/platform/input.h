// Input injection: the host builds input records in the form the system's injection call takes
// (40 bytes each: a type and a mouse or keyboard member) and hands them over in batches; the
// injector answers how many it inserted.
//
// Backends: XTest on the captured X display (x11_input.h) and a recording fake for tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace orvo::platform::input {

enum class RecordType : std::uint32_t { mouse = 0, keyboard = 1 };

struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;  // wheel amount (signed, in 120ths of a notch) as unsigned bits
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
};

struct KeyboardInput {
  std::uint16_t virtual_key = 0;
  std::uint16_t scan = 0;  // scan code (set 1), or a UTF-16 code unit with kKeyUnicode
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
};

struct InputRecord {
  RecordType type = RecordType::mouse;
  union {
    MouseInput mouse;
    KeyboardInput keyboard;
  };

  InputRecord() : mouse() {}
  static InputRecord of(MouseInput m) {
    InputRecord r;
    r.type = RecordType::mouse;
    r.mouse = m;
    return r;
  }
  static InputRecord of(KeyboardInput k) {
    InputRecord r;
    r.type = RecordType::keyboard;
    r.keyboard = k;
    return r;
  }
};
static_assert(sizeof(InputRecord) == 40, "records have the system's layout");

// Mouse flags.
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHorizontalWheel = 0x1000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;
// One wheel notch.
inline constexpr std::int32_t kWheelDelta = 120;
// Absolute coordinates run from 0 to this over the primary monitor.
inline constexpr std::int32_t kAbsoluteMax = 65535;

// Keyboard flags.
inline constexpr std::uint32_t kKeyExtended = 0x0001;
inline constexpr std::uint32_t kKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyUnicode = 0x0004;
inline constexpr std::uint32_t kKeyScancode = 0x0008;

class InputInjector {
 public:
  virtual ~InputInjector() = default;
  // Injects the records in order; the number inserted (fewer when the system refused some).
  virtual std::uint32_t send_input(std::span<const InputRecord> records) = 0;
};

// Records every call; can be told to insert only part of a coming call.
class RecordingInjector final : public InputInjector {
 public:
  std::uint32_t send_input(std::span<const InputRecord> records) override;

  // The next call (after `calls_before` more calls that insert everything) inserts only
  // `inserted` records. Applies once.
  void refuse_next(std::uint32_t inserted, std::uint32_t calls_before = 0);
  // Every later call inserts nothing, until allow_all().
  void refuse_all();
  void allow_all();

  std::vector<std::vector<InputRecord>> calls() const;
  std::vector<InputRecord> inserted() const;  // the records that went through, in order

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<InputRecord>> calls_;
  std::vector<InputRecord> inserted_;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> refusal_;  // calls before, inserted
  bool refuse_all_ = false;
};

}  // namespace orvo::platform::input
