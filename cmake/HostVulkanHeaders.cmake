# Vulkan::Headers for a build for another CPU. The Vulkan device is built
# against the headers only (the loader is opened at run time); they are the
# same for every CPU, but live among the build machine's own headers, which a
# cross build must not search: only they are linked into a folder of their own.
find_path(LUNVARIS_HOST_VULKAN_HEADERS vulkan/vulkan.h PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH)
if(LUNVARIS_HOST_VULKAN_HEADERS)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/vulkan-headers)
  foreach(folder vulkan vk_video)
    file(CREATE_LINK ${LUNVARIS_HOST_VULKAN_HEADERS}/${folder} ${CMAKE_BINARY_DIR}/vulkan-headers/${folder} SYMBOLIC)
  endforeach()
  add_library(Vulkan::Headers INTERFACE IMPORTED)
  target_include_directories(Vulkan::Headers SYSTEM INTERFACE ${CMAKE_BINARY_DIR}/vulkan-headers)
endif()
