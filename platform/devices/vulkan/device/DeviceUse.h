#pragma once

// The library's calls that reach the process's Vulkan device, and the end of
// the device when the process exits. Every call that makes Vulkan calls on the
// device holds a DeviceUse while it does. The exit-time teardown closes the
// device to new uses, waits for the uses under way to end, and only then ends
// the device; from then on no use is let in, so a call that would need the
// device makes none: creation refuses (a new device is the software one), a
// CPU access takes the memory as it is, an ending texture leaves its Vulkan
// objects to the process's end. Without that, a thread still making a target
// at exit would call a driver that the exit is unloading.

namespace lunvaris::platform::vulkan {

class DeviceUse {
 public:
  /// Enters, unless the device is closed; the thread that ends the device is
  /// let in while it does.
  DeviceUse() noexcept;
  ~DeviceUse();
  DeviceUse(const DeviceUse&) = delete;
  DeviceUse& operator=(const DeviceUse&) = delete;

  /// Whether the call may use the device.
  explicit operator bool() const noexcept { return entered_; }
  /// Whether the process has begun to end the device.
  static bool closed() noexcept;

  /// The exit-time teardown: closes the device to new uses and waits, a
  /// second at most, for the uses under way; then, where none is left, runs
  /// `end` on this thread, whose uses are let in meanwhile. Where some use
  /// does not end in time, `end` is not run and the device is left as it is.
  /// True where `end` ran.
  template <typename End>
  static bool endAtExit(End end) noexcept {
    if (!close()) return false;
    const Teardown teardown;
    end();
    return true;
  }

 private:
  // Lets this thread's uses in while it lives.
  struct Teardown {
    Teardown() noexcept;
    ~Teardown();
  };
  static bool close() noexcept;

  bool entered_ = false;
  bool counted_ = false;
};

}  // namespace lunvaris::platform::vulkan
