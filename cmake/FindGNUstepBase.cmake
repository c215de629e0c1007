# Finds GNUstep Base (Foundation for GCC's Objective-C runtime) through
# gnustep-config and defines GNUstep::Base: the headers, the Objective-C flags
# and the libraries that a program using Foundation needs.
# Installed with the library, so that its CMake package finds it the same way.

find_program(GNUSTEP_CONFIG_EXECUTABLE gnustep-config)

if(GNUSTEP_CONFIG_EXECUTABLE)
  execute_process(COMMAND ${GNUSTEP_CONFIG_EXECUTABLE} --objc-flags
    OUTPUT_VARIABLE _gnustep_objc_flags OUTPUT_STRIP_TRAILING_WHITESPACE)
  separate_arguments(_gnustep_objc_flags UNIX_COMMAND "${_gnustep_objc_flags}")
  set(GNUstepBase_INCLUDE_DIRS "")
  set(GNUstepBase_OBJC_FLAGS "")
  foreach(_flag IN LISTS _gnustep_objc_flags)
    if(_flag MATCHES "^-I(.+)$")
      # gnustep-config also names the current folder and per-user folders that may not exist.
      if(NOT CMAKE_MATCH_1 STREQUAL "." AND IS_DIRECTORY "${CMAKE_MATCH_1}")
        list(APPEND GNUstepBase_INCLUDE_DIRS "${CMAKE_MATCH_1}")
      endif()
    # Left out: dependency files, debugging, optimisation, warnings and PIC are the program's choice.
    elseif(NOT _flag MATCHES "^-(MMD|MP|g|O[0-9s]?|fPIC|Wall|Wno-import|DGSWARN|DGSDIAGNOSE)$")
      list(APPEND GNUstepBase_OBJC_FLAGS "${_flag}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES GNUstepBase_OBJC_FLAGS)
  find_path(GNUstepBase_INCLUDE_DIR Foundation/Foundation.h HINTS ${GNUstepBase_INCLUDE_DIRS})
  find_library(GNUstepBase_LIBRARY gnustep-base)
endif()

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(GNUstepBase
  REQUIRED_VARS GNUSTEP_CONFIG_EXECUTABLE GNUstepBase_INCLUDE_DIR GNUstepBase_LIBRARY)

if(GNUstepBase_FOUND AND NOT TARGET GNUstep::Base)
  add_library(GNUstep::Base INTERFACE IMPORTED)
  # The flags mean something to Objective-C sources only.
  list(TRANSFORM GNUstepBase_OBJC_FLAGS PREPEND "$<$<COMPILE_LANGUAGE:OBJC,OBJCXX>:"
    OUTPUT_VARIABLE _gnustep_compile_options)
  list(TRANSFORM _gnustep_compile_options APPEND ">")
  set_target_properties(GNUstep::Base PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${GNUstepBase_INCLUDE_DIRS}"
    INTERFACE_COMPILE_OPTIONS "${_gnustep_compile_options}"
    # GCC's runtime sits in GCC's own folder, where only the compiler driver looks.
    INTERFACE_LINK_LIBRARIES "${GNUstepBase_LIBRARY};objc")
endif()
