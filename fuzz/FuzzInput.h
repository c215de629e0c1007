#pragma once

// The fuzzer's input, read from the front as the operations ask for their
// arguments; an exhausted input reads as zeros.

#include <cstddef>
#include <cstdint>

namespace lunvaris::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool exhausted() const { return position_ >= size_; }
  std::uint8_t byte() { return exhausted() ? 0 : data_[position_++]; }
  // `count` bytes, the first the lowest.
  std::uint64_t bytes(int count) {
    std::uint64_t value = 0;
    for (int i = 0; i < count; ++i) value |= std::uint64_t{byte()} << (8 * i);
    return value;
  }
  bool flag() { return (byte() & 1) != 0; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace lunvaris::fuzz
