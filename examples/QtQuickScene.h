#pragma once

// The Qt Quick example's scene, in QML, and what its picture must show: a
// background, a rounded red card at the top left, a yellow bar turning about
// its centre, and a line of white text cut off by the box that clips it. The
// places are fractions of the size (x right, y down), so the scene fills a
// target of any size; the bar turns once in two seconds.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

struct QtQuickScene {
  static constexpr const char* kQml = R"(
import QtQuick

Rectangle {
  color: "#2a5d8f"
  Rectangle {
    x: parent.width * 0.06; y: parent.height * 0.08
    width: parent.width * 0.38; height: parent.height * 0.30
    radius: Math.min(width, height) / 5
    color: "#d03a2f"
  }
  Rectangle {
    x: parent.width * 0.53; y: parent.height * 0.48
    width: parent.width * 0.30; height: parent.height * 0.20
    antialiasing: true
    color: "#f2c230"
    NumberAnimation on rotation { from: 0; to: 360; duration: 2000; loops: Animation.Infinite }
  }
  Item {
    x: parent.width * 0.06; y: parent.height * 0.76
    width: parent.width * 0.55; height: parent.height * 0.18
    clip: true
    Text {
      text: "LunvarisTexture in Qt Quick"
      font.pixelSize: Math.max(8, parent.height * 0.7)
      color: "white"
    }
  }
}
)";

  using Colour = std::array<std::uint8_t, 4>;  // red, green, blue, alpha
  static constexpr Colour kBackground{0x2a, 0x5d, 0x8f, 0xff};
  static constexpr Colour kCard{0xd0, 0x3a, 0x2f, 0xff};
  static constexpr Colour kBar{0xf2, 0xc2, 0x30, 0xff};
  // The card's centre, the bar's centre (where it is at any angle), and the
  // text's box (left, top, right, bottom), as in the QML.
  static constexpr double kCardCentre[2] = {0.25, 0.23};
  static constexpr double kBarCentre[2] = {0.68, 0.58};
  static constexpr double kTextBox[4] = {0.06, 0.76, 0.61, 0.94};

  // Packed RGBA rows of any frame against the scene: opaque everywhere, the
  // background at the corners, the card's and the bar's colours at their
  // centres, and white text inside its box and nowhere else (a pixel of
  // rounding allowed at the box's edges).
  static bool looksRight(const std::uint8_t* rgba, std::size_t width, std::size_t height) {
    const auto at = [&](double x, double y) {
      return rgba + (static_cast<std::size_t>(y * static_cast<double>(height)) * width +
                     static_cast<std::size_t>(x * static_cast<double>(width))) *
                        4;
    };
    const auto is = [](const std::uint8_t* pixel, const Colour& colour) {
      return std::memcmp(pixel, colour.data(), 4) == 0;
    };
    bool right = is(rgba, kBackground) && is(rgba + (width - 1) * 4, kBackground) &&
                 is(rgba + (height - 1) * width * 4, kBackground) &&
                 is(rgba + (height * width - 1) * 4, kBackground) &&
                 is(at(kCardCentre[0], kCardCentre[1]), kCard) && is(at(kBarCentre[0], kBarCentre[1]), kBar);
    std::size_t textInside = 0;
    for (std::size_t y = 0; y < height; ++y) {
      for (std::size_t x = 0; x < width; ++x) {
        const std::uint8_t* pixel = rgba + (y * width + x) * 4;
        right &= pixel[3] == 0xff;
        if (pixel[0] < 0xe0 || pixel[1] < 0xe0 || pixel[2] < 0xe0) continue;
        const bool inside = x + 1 >= kTextBox[0] * static_cast<double>(width) &&
                            x <= kTextBox[2] * static_cast<double>(width) + 1 &&
                            y + 1 >= kTextBox[1] * static_cast<double>(height) &&
                            y <= kTextBox[3] * static_cast<double>(height) + 1;
        right &= inside;
        textInside += inside;
      }
    }
    return right && textInside > 0;
  }
};
