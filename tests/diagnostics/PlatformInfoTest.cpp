// The platform's description of what a process gets (LunvarisPlatformInfo):
// the C call's snprintf contract, its lines, and the reason it keeps for the
// latest step of a render target that was refused, on either kind of device.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "LunvarisTexture/platform/PlatformInfo.h"
#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/PlatformInfoLines.h"

namespace lunvaris::testing {
namespace {

using PlatformInfoTest = PlatformFixture;

// Whatever the room given, the whole length comes back, at most the room is
// written, the last byte written is a NUL, and nothing after the room changes.
TEST_F(PlatformInfoTest, WritesAsSnprintfDoesWhateverTheRoom) {
  const std::string whole = platformInfo();
  ASSERT_GT(whole.size(), 0u);
  EXPECT_EQ(LunvarisPlatformInfo(nullptr, 0), whole.size());
  EXPECT_EQ(LunvarisPlatformInfo(nullptr, 100), whole.size()) << "no text, nothing written";
  for (const std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{10}, whole.size(),
                                 whole.size() + 1, whole.size() + 100}) {
    std::vector<char> text(whole.size() + 200, '#');
    EXPECT_EQ(LunvarisPlatformInfo(text.data(), room), whole.size()) << "room " << room;
    const std::size_t written = room == 0 ? 0 : std::min(room - 1, whole.size());
    EXPECT_EQ(std::string(text.data(), written), whole.substr(0, written)) << "room " << room;
    if (room > 0) {
      EXPECT_EQ(text[written], '\0') << "room " << room;
    }
    for (std::size_t i = room; i < text.size(); ++i)
      ASSERT_EQ(text[i], '#') << "room " << room << ", byte " << i;
  }
}

// Lines of "name: value", the library's version, the device the first target
// would be made on, and the limits; the software device says why the Vulkan
// device is not the process's.
TEST_F(PlatformInfoTest, NamesTheVersionTheDeviceAndTheLimitsInNameValueLines) {
  const std::string text = platformInfo();
  ASSERT_EQ(text.back(), '\n');
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_TRUE(std::regex_match(line, std::regex("[a-z][a-z0-9 ]*: .+"))) << line;
  EXPECT_EQ(platformInfoLine("library"), LUNVARIS_TEXTURE_VERSION_STRING);
  const CFRef<MTLDevice> device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  const bool vulkan = deviceKindForTesting(device.get()) == DeviceKind::Vulkan;
  EXPECT_EQ(platformInfoLine("device"), vulkan ? "vulkan" : "software");
  EXPECT_EQ(platformInfoLine("vulkan device").value_or("").rfind("not ", 0) == 0, !vulkan)
      << "only the software device says why it is not the Vulkan one";
  EXPECT_EQ(platformInfoLine("largest texture"), "16384 x 16384");
  EXPECT_TRUE(std::regex_match(
      platformInfoLine("mappings").value_or(""),
      std::regex("[0-9]+ in use of vm.max_map_count [0-9]+; targets leave 64 of them free")));
  EXPECT_TRUE(platformInfoLine("address space").has_value());
  EXPECT_TRUE(platformInfoLine("memory cgroup").has_value());
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  const std::string reserve = std::to_string(std::max<rlim_t>(64, files.rlim_cur / 8));
  EXPECT_TRUE(std::regex_match(platformInfoLine("descriptors").value_or(""),
                               std::regex("[0-9]+ free of RLIMIT_NOFILE " + std::to_string(files.rlim_cur) +
                                          "; targets leave " + reserve + " of them to the host")));
}

// A step that refuses, and the reason the description then gives for it.
struct Refused {
  const char* name;
  std::function<void()> refuse;
  const char* reason;
  friend void PrintTo(const Refused& value, std::ostream* out) { *out << value.name; }
};

class LatestRefusal : public PlatformFixture, public ::testing::WithParamInterface<Refused> {};

TEST_P(LatestRefusal, IsNamedWithItsReason) {
  const std::string printed = capturedStdout(GetParam().refuse);
  ASSERT_FALSE(printed.empty()) << "the step printed its line";
  resetPlatformForTesting();
  EXPECT_EQ(platformInfoLine("latest texture refused"), GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LatestRefusal,
    ::testing::Values(
        Refused{"ZeroSize", [] { LunvarisTexture(0, 16); }, "0 x 16: no pixel buffer has that size"},
        Refused{"NegativeWidth", [] { LunvarisTexture(-5, 16); }, "-5 x 16: no pixel buffer has that size"},
        Refused{
            "AbovePhysicalMemory", [] { LunvarisTexture(1 << 20, 1 << 20); },
            "1048576 x 1048576: no memory for the pixel buffer's 4398046511104 bytes: the process's limits "
            "(memory, address space, cgroups) leave no room for 4398046511104 bytes"},
        Refused{"NoDevice",
                [] {
                  setDefaultDeviceAbsentForTesting(true);
                  LunvarisTexture(16, 16);
                },
                "the texture cache was given no device of the platform's"},
        Refused{"AboveTheLargestTexture", [] { LunvarisTexture(16385, 16); },
                "16385 x 16: larger than the device's largest texture, 16384 x 16384"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvaris::testing
