#pragma once

// What a test asks of the fault layer (tests/vulkan/FaultLayer.cpp), which it links.

#include <vulkan/vulkan_core.h>

#include <cstdint>

#define LUNVARIS_TEST_FAULTS_EXPORT __attribute__((visibility("default")))

/// Memory of a GPU's own, which a device may report besides the driver's.
enum class LunvarisTestFaultsVideoMemory {
  None,
  /// One more heap, device-local, whose one memory type is device-local only.
  Unmappable,
  /// The same heap with a second type that the CPU can map too (a resizable BAR).
  MappableToo,
};

extern "C" {
/// From now on the device reports maxMemoryAllocationCount `count` and refuses
/// allocations past `count` live; 0 gives back the driver's own.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsSetMaxAllocations(std::uint32_t count);
/// From now on the device is lost: submits and waits return VK_ERROR_DEVICE_LOST.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsLoseDevice();
/// From now on the devices cannot draw into linear B8G8R8A8_UNORM images: their
/// linear tiling features lack the colour-attachment bits, and image format
/// queries refuse such images with colour-attachment use. false gives back
/// the driver's own.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsSetLinearDrawingRefused(bool refused);
/// From now on the devices report `type`; VK_PHYSICAL_DEVICE_TYPE_MAX_ENUM
/// gives back the driver's own.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsSetDeviceType(VkPhysicalDeviceType type);
/// From now on the devices report this memory besides the driver's, after it;
/// nothing is allocated from it, since no memoryTypeBits the driver gives has
/// its types.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsSetVideoMemory(LunvarisTestFaultsVideoMemory memory);
/// From now on vkGetImageSubresourceLayout reports rows of a multiple of
/// `bytes`; 0 gives back the driver's own. A report only: the images keep the
/// driver's rows, so it fits a device whose linear images the library must
/// not take.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsSetLinearRowAlignment(std::uint32_t bytes);
/// From now on image format queries refuse opaque-fd memory: the devices
/// export none. false gives back the driver's own.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsSetOpaqueFdRefused(bool refused);
/// From now on every new allocation made for export comes with `value` in each
/// byte, as memory a driver hands out again; -1 gives it as the driver does.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsLeaveBytesInNewMemory(int value);
/// From now on the devices report `driverID` and `driverInfo` as their driver
/// (VkPhysicalDeviceDriverProperties, VkPhysicalDeviceVulkan12Properties);
/// VK_DRIVER_ID_MAX_ENUM gives back the driver's own.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsSetDriver(VkDriverId driverID, const char* driverInfo);
/// From now on vkQueueSubmit returns `result` and submits nothing, as a driver
/// out of memory does; VK_SUCCESS gives back the driver's own.
LUNVARIS_TEST_FAULTS_EXPORT void lunvarisTestFaultsRefuseSubmits(VkResult result);
/// How many allocations were asked for past the lowered count.
LUNVARIS_TEST_FAULTS_EXPORT std::uint32_t lunvarisTestFaultsAllocationsPastTheLimit();
}
