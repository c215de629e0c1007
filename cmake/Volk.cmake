# volk (Debian libvulkan-volk-dev ships its source, no library): the entry
# points of the tests' and examples' renderers, loaded from the handle's
# vkGetInstanceProcAddr. Its function pointers are hidden in the program: a
# renderer library that links the Vulkan loader (libplacebo) must not bind
# its calls to them.
if(NOT TARGET volk_hidden)
  enable_language(C)
  find_path(VOLK_INCLUDE_DIR volk.h REQUIRED)
  add_library(volk_hidden STATIC ${VOLK_INCLUDE_DIR}/volk.c)
  set_target_properties(volk_hidden PROPERTIES C_VISIBILITY_PRESET hidden)
  # Its source, not ours: dlsym into a function pointer is what ISO C frowns on.
  target_compile_options(volk_hidden PRIVATE -Wno-pedantic)
  target_include_directories(volk_hidden PUBLIC ${VOLK_INCLUDE_DIR})
  target_compile_definitions(volk_hidden PUBLIC VK_NO_PROTOTYPES)
  target_link_libraries(volk_hidden PUBLIC Vulkan::Headers ${CMAKE_DL_LIBS})
endif()
