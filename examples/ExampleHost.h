#pragma once

// What the example hosts share: their command line and PNG output.

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "LunvarisTexture/platform/CFRef.h"
#include "LunvarisTexture/platform/CoreFoundation.h"

struct ExampleOptions {
  std::int64_t width = 256;
  std::int64_t height = 256;
  std::filesystem::path output = ".";
};

/// Reads `[--output DIR] [WIDTH HEIGHT]` and makes the output folder; prints
/// the usage or the problem and returns false when it cannot.
bool readExampleOptions(int argc, char** argv, ExampleOptions& options);

/// Writes packed RGBA rows as a PNG file; false (after saying why on standard
/// error) when there are none or the file cannot be written.
bool writePng(const std::filesystem::path& path, const CFRef<const CFData>& rgba, std::size_t width,
              std::size_t height);

inline const char* verdict(bool passed) { return passed ? "passed" : "FAILED"; }
