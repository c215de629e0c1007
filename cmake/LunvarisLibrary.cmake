# lunvaris_add_library(): the C++ library, lunvaris_texture (Lunvaris::texture),
# as every build of it is made: the root project, the fuzzer (fuzz/) and the
# build for another CPU (tests/cross/). Symbols are hidden but for the exported
# ones, which cmake/exports.map puts under the public version node, and the
# test hooks under a private one. With LUNVARIS_BUILD_VULKAN it has the Vulkan
# device, built against the headers only (target Vulkan::Headers): the loader
# is opened at run time, so the library loads and works without it.

get_filename_component(LUNVARIS_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

# The version lives in the public header, where code can test it; read it from
# there (before project(), which the root gives it to).
set(lunvaris_version_file ${LUNVARIS_ROOT}/include/LunvarisTexture/texture/LunvarisTextureVersion.h)
file(READ ${lunvaris_version_file} lunvaris_version_header)
set(LUNVARIS_VERSION "")
foreach(part IN ITEMS MAJOR MINOR PATCH)
  string(REGEX MATCH "#define LUNVARIS_TEXTURE_VERSION_${part} ([0-9]+)" _ "${lunvaris_version_header}")
  list(APPEND LUNVARIS_VERSION ${CMAKE_MATCH_1})
endforeach()
list(GET LUNVARIS_VERSION 0 LUNVARIS_VERSION_MAJOR)
list(JOIN LUNVARIS_VERSION . LUNVARIS_VERSION)
if(NOT lunvaris_version_header MATCHES "#define LUNVARIS_TEXTURE_VERSION_STRING \"${LUNVARIS_VERSION}\"")
  message(FATAL_ERROR "${lunvaris_version_file}: the version string is not ${LUNVARIS_VERSION}")
endif()

function(lunvaris_add_library)
  include(GNUInstallDirs)
  add_library(lunvaris_texture SHARED
    ${LUNVARIS_ROOT}/platform/objects/EventLog.cpp
    ${LUNVARIS_ROOT}/platform/objects/ForkSafeMutex.cpp
    ${LUNVARIS_ROOT}/platform/objects/ObjectRegistry.cpp
    ${LUNVARIS_ROOT}/platform/objects/Refusals.cpp
    ${LUNVARIS_ROOT}/platform/memory/DescriptorBudget.cpp
    ${LUNVARIS_ROOT}/platform/memory/KernelFile.cpp
    ${LUNVARIS_ROOT}/platform/memory/MemoryLimits.cpp
    ${LUNVARIS_ROOT}/platform/memory/PixelKernels.cpp
    ${LUNVARIS_ROOT}/platform/memory/PixelMemory.cpp
    ${LUNVARIS_ROOT}/platform/corefoundation/CoreFoundation.cpp
    ${LUNVARIS_ROOT}/platform/corefoundation/DefaultAllocator.cpp
    ${LUNVARIS_ROOT}/platform/metal/MemoryTexture.cpp
    ${LUNVARIS_ROOT}/platform/metal/Metal.cpp
    ${LUNVARIS_ROOT}/platform/devices/DefaultDevice.cpp
    ${LUNVARIS_ROOT}/platform/corevideo/CoreVideo.cpp
    ${LUNVARIS_ROOT}/platform/devices/software/SoftwareDevice.cpp
    ${LUNVARIS_ROOT}/platform/diagnostics/PlatformInfo.cpp
    ${LUNVARIS_ROOT}/platform/testing/PlatformTesting.cpp
    ${LUNVARIS_ROOT}/texture/LunvarisTexture.cpp)
  add_library(Lunvaris::texture ALIAS lunvaris_texture)
  if(LUNVARIS_BUILD_VULKAN)
    target_sources(lunvaris_texture PRIVATE
      ${LUNVARIS_ROOT}/platform/devices/vulkan/api/DeviceLoss.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/api/Reasons.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/api/VulkanFunctions.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/workarounds/DriverWorkarounds.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/workarounds/SubmitThreadTracker.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/workarounds/WrappedProcAddr.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/device/Device.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/device/DeviceUse.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/device/DeviceFeatures.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/device/Instance.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/queue/ImageWork.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/queue/PendingImages.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/queue/SharedQueue.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/image/DeviceMemory.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/image/ImageMemory.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/image/TextureImage.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/choice/DeviceChoice.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/choice/DriverRoom.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/choice/VulkanContext.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/VulkanDevice.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/VulkanInfo.cpp
      ${LUNVARIS_ROOT}/platform/devices/vulkan/VulkanTexture.cpp)
    target_link_libraries(lunvaris_texture PRIVATE Vulkan::Headers)
    target_compile_definitions(lunvaris_texture PRIVATE VK_NO_PROTOTYPES LUNVARIS_VULKAN_DEVICE)
  endif()
  target_compile_definitions(lunvaris_texture PRIVATE LUNVARIS_TEXTURE_BUILDING)
  # The version the description names; the platform includes nothing of texture/.
  set_source_files_properties(${LUNVARIS_ROOT}/platform/diagnostics/PlatformInfo.cpp PROPERTIES
    COMPILE_DEFINITIONS LUNVARIS_LIBRARY_VERSION="${LUNVARIS_VERSION}")
  target_link_options(lunvaris_texture PRIVATE -Wl,--version-script=${LUNVARIS_ROOT}/cmake/exports.map)
  set_property(TARGET lunvaris_texture APPEND PROPERTY LINK_DEPENDS ${LUNVARIS_ROOT}/cmake/exports.map)
  target_compile_features(lunvaris_texture PUBLIC cxx_std_20)
  # What users include is include/; the library's own sources also reach the
  # private headers of platform/ from the root.
  target_include_directories(lunvaris_texture
    PUBLIC $<BUILD_INTERFACE:${LUNVARIS_ROOT}/include> $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>
    PRIVATE ${LUNVARIS_ROOT})
  set_target_properties(lunvaris_texture PROPERTIES
    OUTPUT_NAME lunvaris-texture
    VERSION ${LUNVARIS_VERSION}
    SOVERSION ${LUNVARIS_VERSION_MAJOR}
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    EXPORT_NAME texture)
endfunction()
