#pragma once

// What a test asks of the fault layer (tests/vulkan/FaultLayer.cpp), which it links.

#include <cstdint>

#define LUNVARIS_TEST_FAULTS_EXPORT __attribute__((visibility("default")))

extern "C" {
/// From now on the device reports maxMemoryAllocationCount `count` and refuses
/// allocations past `count` live; 0 gives back the driver's own.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsSetMaxAllocations(std::uint32_t count);
/// From now on the device is lost: submits and waits return VK_ERROR_DEVICE_LOST.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsLoseDevice();
/// From now on every new allocation made for export comes with `value` in each
/// byte, as memory a driver hands out again; -1 gives it as the driver does.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsLeaveBytesInNewMemory(int value);
/// How many allocations were asked for past the lowered count.
LUNVARIS_TEST_FAULTS_EXPORT std::uint32_t lunvarisTestFaultsAllocationsPastTheLimit();
}
