# The small Vulkan renderer's pieces (examples/VulkanRendering.cpp) that the
# examples, the tests and the benchmarks draw with, on volk: defined once for
# whichever of them comes first.
include(${CMAKE_CURRENT_LIST_DIR}/Volk.cmake)
if(NOT TARGET vulkan_rendering)
  add_library(vulkan_rendering STATIC ${PROJECT_SOURCE_DIR}/examples/VulkanRendering.cpp)
  target_include_directories(vulkan_rendering PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(vulkan_rendering PUBLIC Lunvaris::texture volk_hidden)
endif()
