#pragma once

// A video file decoded back with FFmpeg's libraries, every frame as packed
// B, G, R, A rows, row 0 first: what the tests compare with what was encoded.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct DecodedVideo {
  int width = 0;
  int height = 0;
  std::string codec;                              // the stream's codec, by FFmpeg's name
  std::vector<std::vector<std::uint8_t>> frames;  // width * height * 4 bytes each
};

/// The file's first video stream, decoded; false, with the reason in
/// `error`, where it cannot be read, or its frames are not B, G, R, A.
bool decodeVideo(const std::filesystem::path& path, DecodedVideo& video, std::string& error);
