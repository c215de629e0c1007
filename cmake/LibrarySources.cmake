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
  platform/PixelMemory.cpp
  platform/PlatformTesting.cpp
  platform/software/SoftwareDevice.cpp
  platform/vulkan/VulkanDevice.cpp
  texture/LunvarisTexture.cpp
  texture/PixelRows.cpp)
