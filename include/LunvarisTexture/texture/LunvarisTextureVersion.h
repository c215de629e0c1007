#pragma once

// The library's version, for C, C++ and Objective-C code alike. CMake reads the
// three numbers from here: this is the one place to change them.
#define LUNVARIS_TEXTURE_VERSION_MAJOR 1
#define LUNVARIS_TEXTURE_VERSION_MINOR 0
#define LUNVARIS_TEXTURE_VERSION_PATCH 0
/// The three numbers as "MAJOR.MINOR.PATCH"; CMake checks that they agree.
#define LUNVARIS_TEXTURE_VERSION_STRING "1.0.0"
