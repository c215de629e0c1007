# The C++ library's sources, relative to the project root; the root project and
# the fuzzer build (fuzz/) both compile them.
set(LUNVARIS_TEXTURE_SOURCES
  platform/CoreFoundation.cpp
  platform/CoreVideo.cpp
  platform/DefaultAllocator.cpp
  platform/DefaultDevice.cpp
  platform/MemoryLimits.cpp
  platform/MemoryTexture.cpp
  platform/ObjectRegistry.cpp
  platform/PixelKernels.cpp
  platform/PixelMemory.cpp
  platform/PlatformTesting.cpp
  platform/software/SoftwareDevice.cpp
  texture/LunvarisTexture.cpp)
# The Vulkan device's, built where the Vulkan headers are.
set(LUNVARIS_VULKAN_SOURCES
  platform/vulkan/DeviceFeatures.cpp
  platform/vulkan/DeviceMemory.cpp
  platform/vulkan/ImageWork.cpp
  platform/vulkan/ImportedImage.cpp
  platform/vulkan/VulkanContext.cpp
  platform/vulkan/VulkanDevice.cpp
  platform/vulkan/VulkanFunctions.cpp)
