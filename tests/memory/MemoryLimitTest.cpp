// Memory the process cannot have: targets and read-backs above what the
// address-space limit or the memory cgroup leaves are refused up front, never
// granted and then killed at a write; and past the kernel's limit of mappings
// creation fails with its line. Each case runs in a child process of its own,
// so that the limits stay there and a kill shows as one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "LunvarisTexture/texture/LunvarisTexture.h"
#include "platform/testing/PlatformTesting.h"
#include "tests/support/CapturedOutput.h"
#include "tests/support/ChildCgroup.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/HostFiles.h"
#include "tests/support/PlatformFixture.h"
#include "tests/support/PlatformInfoLines.h"

namespace lunvaris::testing {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

std::uint64_t addressSpaceInUse() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// A "Key: value" line of /proc/self/status (VmSize in KiB, Threads).
std::uint64_t processStatus(const std::string& key) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

bool isOpaqueBlueTexel(MTLTexture* texture, NSUInteger x, NSUInteger y) {
  if (texture == nullptr) return false;
  std::uint8_t texel[4] = {};
  texture->getBytes(texel, 4, MTLRegionMake2D(x, y, 1, 1), 0);
  return texel[0] == 0xFF && texel[1] == 0x00 && texel[2] == 0x00 && texel[3] == 0xFF;
}

// The default device, made before a child limits itself, as a host makes its
// device once: the limits are for targets and read-backs. (A Vulkan device
// itself needs far more address space and mappings than the limits leave.)
struct DeviceMadeBeforeTheLimit {
  const CFRef<MTLDevice> device = CFRef<MTLDevice>::adopt(MTLCreateSystemDefaultDevice());
  // How often a target's pixels take the process's memory on it.
  std::size_t copies() const { return pixelCopiesInProcessForTesting(device.get()); }
};

// A limit that leaves room for two targets of 64 MiB (each taking its pixels
// `copies` times) and half a read-back more: 160 MiB where they take them once.
std::uint64_t roomForTwoTargets(std::size_t copies) { return (2 * copies * 64 + 32) * kMiB; }

// Under roomForTwoTargets: two targets of 64 MiB are made and a third is
// refused at creation; both fill; a read-back (64 MiB more) is refused, with
// no line, while both live, and granted once one has gone, as often as the
// gone one's pixels left room for; and the kept result is reused by the next
// read-back.
void targetsAndReadBacksWithinRoomForTwo(Report& report, CapturedOutput& output, std::size_t copies) {
  constexpr std::int64_t kSide = 4096;  // 64 MiB of pixels
  auto first = std::make_unique<LunvarisTexture>(kSide, kSide);
  auto second = std::make_unique<LunvarisTexture>(kSide, kSide);
  report.check(output.take().empty(), "two targets of 64 MiB are made without a line");
  report.check(first->metalTextureAddress() != -1 && second->metalTextureAddress() != -1,
               "two targets of 64 MiB publish their addresses");
  {
    LunvarisTexture third(kSide, kSide);
    report.check(output.take() == "Error allocating pixel buffer\n",
                 "a third target is refused with its line");
    report.check(third.metalTextureAddress() == -1 && third.pixelBuffer() == nullptr,
                 "a third target publishes no address and holds no buffer");
    LunvarisTexture huge(16384, 16384);
    report.check(output.take() == "Error allocating pixel buffer\n",
                 "a target of 1 GiB is refused with its line");
  }
  first->fillColor();
  second->fillColor();
  report.check(isOpaqueBlueTexel(first->metalTexture(), kSide - 1, kSide - 1) &&
                   isOpaqueBlueTexel(second->metalTexture(), kSide - 1, kSide - 1),
               "both targets fill to their last pixel");

  CFRef<const CFData> refused = first->getTextureBytes();
  report.check(!refused, "a read-back with no room for its result gives nothing");
  report.check(output.take().empty(), "a read-back with no room for its result prints nothing");

  second.reset();
  std::vector<CFRef<const CFData>> granted;
  for (CFRef<const CFData> result; granted.size() <= copies && (result = first->getTextureBytes());)
    granted.push_back(std::move(result));
  report.check(!granted.empty() && CFDataGetLength(granted.front().get()) == kSide * kSide * 4,
               "once a target has gone the read-back is granted");
  const UInt8* bytes = granted.empty() ? nullptr : CFDataGetBytePtr(granted.front().get());
  report.check(
      bytes != nullptr && bytes[0] == 0x00 && bytes[2] == 0xFF && bytes[kSide * kSide * 4 - 1] == 0xFF,
      "the granted read-back holds the fill");
  // The driver's copy is heap memory; AddressSanitizer keeps freed heap
  // memory in quarantine, so there only the gone buffer's room comes back.
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t roomLeft = 1;
#else
  const std::size_t roomLeft = copies;
#endif
  report.check(granted.size() == roomLeft,
               "results held beside each other fill the room of the gone target, " +
                   std::to_string(granted.size()) + " of them");
  granted.pop_back();
  report.check(CFDataGetLength(first->getTextureBytes().get()) == kSide * kSide * 4,
               "the next read-back reuses the memory of the one let go");
  report.check(output.take().empty(), "read-backs print nothing");
}

using MemoryLimitTest = PlatformFixture;

TEST_F(MemoryLimitTest, AddressSpaceLimitRefusesTargetsAndReadBacksUpFront) {
  EXPECT_EQ(inChildProcess([](Report& report) {
              CapturedOutput output;
              const DeviceMadeBeforeTheLimit device;
              const rlimit limit{addressSpaceInUse() + roomForTwoTargets(device.copies()), RLIM_INFINITY};
              report.check(setrlimit(RLIMIT_AS, &limit) == 0, "the address space can be limited");
              targetsAndReadBacksWithinRoomForTwo(report, output, device.copies());
            }),
            "");
}

TEST_F(MemoryLimitTest, CgroupLimitRefusesTargetsAndReadBacksUpFront) {
  std::string why;
  const std::unique_ptr<ChildCgroup> cgroup = ChildCgroup::make(160 * kMiB, why);
  if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  EXPECT_EQ(inChildProcess([&](Report& report) {
              CapturedOutput output;
              const DeviceMadeBeforeTheLimit device;
              report.check(cgroup->setLimit(roomForTwoTargets(device.copies())) && cgroup->join(),
                           "the child joins the cgroup");
              targetsAndReadBacksWithinRoomForTwo(report, output, device.copies());
            }),
            "");
}

// With the host's descriptor table full, the checks still read the cgroup's
// files (kept open from the first target on): a read-back with no room for
// its result gives nothing, and the process is not killed.
TEST_F(MemoryLimitTest, CgroupLimitRefusesAReadBackWithTheDescriptorTableFull) {
  std::string why;
  const std::unique_ptr<ChildCgroup> cgroup = ChildCgroup::make(160 * kMiB, why);
  if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  EXPECT_EQ(inChildProcess([&](Report& report) {
              CapturedOutput output;
              const DeviceMadeBeforeTheLimit device;
              report.check(cgroup->setLimit(roomForTwoTargets(device.copies())) && cgroup->join(),
                           "the child joins the cgroup");
              constexpr std::int64_t kSide = 4096;  // 64 MiB of pixels
              LunvarisTexture first(kSide, kSide);
              LunvarisTexture second(kSide, kSide);
              report.check(first.metalTextureAddress() != -1 && second.metalTextureAddress() != -1,
                           "two targets of 64 MiB are made");
              first.fillColor();
              second.fillColor();
              // Refused with descriptors free, as the same read-back is once the
              // table is full. (Its calls' type checks under UndefinedBehaviorSanitizer
              // are cached from here on: a check of its own opens a pipe.)
              report.check(!first.getTextureBytes(), "a read-back with no room for its result gives nothing");
              const rlimit limit{256, 256};
              report.check(setrlimit(RLIMIT_NOFILE, &limit) == 0, "the descriptors can be limited");
              const HostFiles files(256);
              report.check(open("/dev/null", O_RDONLY) < 0 && errno == EMFILE,
                           "the descriptor table is full");
              report.check(!first.getTextureBytes(), "nor with the descriptor table full");
              report.check(output.take().empty(), "and prints nothing");
            }),
            "");
}

// The cgroup files as the kernel lays them out, under a folder of the test's.
struct CgroupFiles {
  const char* name;
  std::map<std::string, std::string> files;
  friend void PrintTo(const CgroupFiles& value, std::ostream* out) { *out << value.name; }
};

// The files under a folder of the test's, which the memory limits read while
// it lives.
class CgroupFilesRoot {
 public:
  CgroupFilesRoot(const std::string& name, const std::map<std::string, std::string>& files)
      : root_(std::filesystem::temp_directory_path() /
              ("lunvaris-cgroup-" + std::to_string(getpid()) + "-" + name)) {
    for (const auto& [file, text] : files) {
      std::filesystem::create_directories((root_ / file).parent_path());
      std::ofstream(root_ / file) << text;
    }
    setCgroupFilesRootForTesting(root_.c_str());
  }
  ~CgroupFilesRoot() {
    setCgroupFilesRootForTesting(nullptr);
    std::filesystem::remove_all(root_);
  }
  CgroupFilesRoot(const CgroupFilesRoot&) = delete;
  CgroupFilesRoot& operator=(const CgroupFilesRoot&) = delete;

 private:
  std::filesystem::path root_;
};

class CgroupFilesRead : public PlatformFixture, public ::testing::WithParamInterface<CgroupFiles> {};

// 100 MiB of limit, 60 MiB in use of which 20 MiB are page cache: 60 MiB left.
TEST_P(CgroupFilesRead, LeaveTheLimitLessWhatIsInUseAtTheTightestLevel) {
  const CgroupFilesRoot root(GetParam().name, GetParam().files);
  // Heap buffers: lazily mapped, so asking costs no memory.
  const auto create = [](std::size_t mebibytes) {
    CFRef<CVPixelBuffer> buffer;
    return CVPixelBufferCreate(kCFAllocatorDefault, 1024, mebibytes * 256, kCVPixelFormatType_32BGRA, nullptr,
                               buffer.outReference());
  };
  EXPECT_EQ(create(56), kCVReturnSuccess);
  EXPECT_EQ(create(64), kCVReturnAllocationFailed);
}

// The description names that level's limit and what is in use there.
TEST_P(CgroupFilesRead, AreDescribedByTheTightestLevelsLimitAndUse) {
  const CgroupFilesRoot root(GetParam().name, GetParam().files);
  EXPECT_EQ(
      platformInfoLine("memory cgroup"),
      "limit 100 MiB, 60 MiB in use (of the cgroups above the process, the one that leaves it the least)");
}

const std::string kMountInfoVersion2 = "30 20 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
const std::string kMountInfoVersion1 =
    "30 20 0:26 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
    "36 30 0:33 / /sys/fs/cgroup/memory rw,relatime shared:7 - cgroup cgroup rw,memory\n"
    "37 30 0:34 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n";

INSTANTIATE_TEST_SUITE_P(
    Layouts, CgroupFilesRead,
    ::testing::Values(
        CgroupFiles{
            "Version2LimitAboveTheOwnCgroup",
            {{"proc/self/cgroup", "0::/outer/inner\n"},
             {"proc/self/mountinfo", kMountInfoVersion2},
             {"sys/fs/cgroup/outer/inner/memory.max", "max\n"},
             {"sys/fs/cgroup/outer/inner/memory.current", "1048576\n"},
             {"sys/fs/cgroup/outer/memory.max", "104857600\n"},
             {"sys/fs/cgroup/outer/memory.current", "62914560\n"},
             {"sys/fs/cgroup/outer/memory.stat", "anon 41943040\nfile 20971520\ninactive_file 20971520\n"}}},
        CgroupFiles{"Version1LimitAboveTheOwnCgroup",
                    {{"proc/self/cgroup", "5:cpu:/\n4:memory:/outer/inner\n0::/\n"},
                     {"proc/self/mountinfo", kMountInfoVersion1},
                     {"sys/fs/cgroup/memory/outer/inner/memory.limit_in_bytes", "9223372036854771712\n"},
                     {"sys/fs/cgroup/memory/outer/memory.limit_in_bytes", "104857600\n"},
                     {"sys/fs/cgroup/memory/outer/memory.usage_in_bytes", "62914560\n"},
                     {"sys/fs/cgroup/memory/outer/memory.stat",
                      "cache 20971520\nrss 41943040\ninactive_file 1\ntotal_inactive_file 20971520\n"}}},
        CgroupFiles{"Version1MountShowingTheOwnCgroup",
                    {{"proc/self/cgroup", "4:memory:/docker/abc\n"},
                     {"proc/self/mountinfo",
                      "36 30 0:33 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n"},
                     {"sys/fs/cgroup/memory/memory.limit_in_bytes", "104857600\n"},
                     {"sys/fs/cgroup/memory/memory.usage_in_bytes", "62914560\n"},
                     {"sys/fs/cgroup/memory/memory.stat", "total_inactive_file 20971520\n"}}},
        CgroupFiles{"BothVersionsTheTighterCounts",
                    {{"proc/self/cgroup", "4:memory:/\n0::/own\n"},
                     {"proc/self/mountinfo",
                      kMountInfoVersion1 + "40 30 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
                     {"sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
                     {"sys/fs/cgroup/unified/own/memory.max", "104857600\n"},
                     {"sys/fs/cgroup/unified/own/memory.current", "62914560\n"},
                     {"sys/fs/cgroup/unified/own/memory.stat", "inactive_file 20971520\n"}}}),
    [](const auto& info) { return info.param.name; });

// What a cgroup of files leaves, and the device the library then chooses by
// itself on the Vulkan run (the software run's forced device is made either way).
struct CgroupRoom {
  const char* name;
  const char* current;  // in use, of a limit of 1 GiB
  DeviceKind chosen;
  friend void PrintTo(const CgroupRoom& value, std::ostream* out) { *out << value.name; }
};

class DeviceInACgroupOfFiles : public PlatformFixture, public ::testing::WithParamInterface<CgroupRoom> {};

TEST_P(DeviceInACgroupOfFiles, IsTheVulkanDeviceOnlyWhereTheCgroupLeavesItsRoom) {
  const bool onVulkan = deviceKindUnderTest() == DeviceKind::Vulkan;
  // The device is chosen once a process: a child chooses it anew.
  EXPECT_EQ(inChildProcess([&](Report& report) {
              if (onVulkan) resetPlatformForTesting();
              const CgroupFilesRoot root("device", {{"proc/self/cgroup", "0::/own\n"},
                                                    {"proc/self/mountinfo", kMountInfoVersion2},
                                                    {"sys/fs/cgroup/own/memory.max", "1073741824\n"},
                                                    {"sys/fs/cgroup/own/memory.current", GetParam().current},
                                                    {"sys/fs/cgroup/own/memory.stat", "inactive_file 0\n"}});
              LunvarisTexture target(16, 16);
              report.check(target.metalTextureAddress() != LunvarisTexture::kNoAddress, "the target is made");
              const DeviceKind chosen = onVulkan ? GetParam().chosen : DeviceKind::Software;
              report.check(deviceKindForTesting(target.metalDevice()) == chosen,
                           "on the device the cgroup leaves room for");
              if (onVulkan && chosen == DeviceKind::Software) {
                report.check(
                    platformInfoLine("vulkan device") ==
                        "not taken: the process's limits leave no room for a Vulkan driver (1 GiB of "
                        "address space and 128 MiB of memory)",
                    "the description says why the Vulkan device was not taken");
              }
            }),
            "");
}

INSTANTIATE_TEST_SUITE_P(Rooms, DeviceInACgroupOfFiles,
                         ::testing::Values(CgroupRoom{"HalfOfItLeft", "536870912\n", DeviceKind::Vulkan},
                                           CgroupRoom{"LessThan128MiBLeft", "943718400\n",
                                                      DeviceKind::Software}),
                         [](const auto& info) { return info.param.name; });

// Takes every mapping the kernel grants the process but `left`; what is taken
// stays for the life of the (child) process.
void takeAllMappingsBut(std::size_t left, Report& report) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::vector<void*> mappings;
  mappings.reserve(1 << 20);
  // Neighbours of different protection stay separate mappings.
  for (;;) {
    void* mapping = mmap(nullptr, page, mappings.size() % 2 == 0 ? PROT_READ : PROT_NONE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) break;
    mappings.push_back(mapping);
  }
  report.check(mappings.size() > 1000, "the process takes many mappings");
  for (std::size_t i = 0; i < left && !mappings.empty(); ++i) {
    munmap(mappings.back(), page);
    mappings.pop_back();
  }
}

// Every surface-backed target takes one mapping; past the kernel's limit of
// mappings (vm.max_map_count) creation fails with the buffer's line, the
// targets that live go on working, and one that ends makes room for another.
TEST_F(MemoryLimitTest, PastTheMappingLimitTargetsFailWithTheBufferLine) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator maps memory of its own whenever it needs some, which a "
                  "process with no mappings left cannot give it";
#endif
  EXPECT_EQ(
      inChildProcess([](Report& report) {
        CapturedOutput output;
        const DeviceMadeBeforeTheLimit device;
        takeAllMappingsBut(4, report);
        std::vector<std::unique_ptr<LunvarisTexture>> targets;
        while (targets.size() < 100) {
          targets.push_back(std::make_unique<LunvarisTexture>(2, 2));
          if (targets.back()->metalTextureAddress() == -1) break;
        }
        report.check(targets.size() > 1 && targets.size() < 100, "a few targets are made, then one is not");
        report.check(output.take() == "Error allocating pixel buffer\n",
                     "the one past the limit prints its line");
        report.check(targets.back()->pixelBuffer() == nullptr, "the one past the limit holds no buffer");
        targets.front()->fillColor();
        const CFRef<const CFData> bytes = targets.front()->getTextureBytes();
        report.check(CFDataGetLength(bytes.get()) == 16 && CFDataGetBytePtr(bytes.get())[2] == 0xFF,
                     "a live target fills and reads back");
        targets.front().reset();
        report.check(LunvarisTexture(2, 2).metalTextureAddress() != -1,
                     "once a target has ended a new one is made");
        report.check(output.take().empty(), "the new one prints nothing");
      }),
      "");
}

void takeAllMappingsButEight(Report& report) { takeAllMappingsBut(8, report); }

// A limit of the process that a child sets once its device is made, and how
// the reason kept for a refused target ends.
struct ProcessLimit {
  const char* name;
  void (*apply)(Report& report);
  const char* cause;
  friend void PrintTo(const ProcessLimit& value, std::ostream* out) { *out << value.name; }
};

class AtTheProcessLimit : public PlatformFixture, public ::testing::WithParamInterface<ProcessLimit> {};

// Targets are made until one is refused with the buffer's line (or, where a
// target takes its pixels twice, with the line of the texture step, which
// takes the second copy); then the live ones fill and read back (the library's
// reserve leaves room for that, for the driver and the read-backs), and once
// they have ended a new one is made.
TEST_P(AtTheProcessLimit, TargetsAreRefusedWithTheirLineAndTheLiveOnesStillFillAndReadBack) {
#if defined(__SANITIZE_ADDRESS__)
  if (GetParam().apply == takeAllMappingsButEight) {
    GTEST_SKIP() << "AddressSanitizer's allocator maps memory of its own whenever it needs some, which a "
                    "process with no mappings left cannot give it";
  }
#endif
  EXPECT_EQ(
      inChildProcess([](Report& report) {
        CapturedOutput output;
        const DeviceMadeBeforeTheLimit device;
        GetParam().apply(report);
        // 256 KiB each: a read-back of one is a mapping of its own.
        constexpr std::int64_t kSide = 256;
        std::vector<std::unique_ptr<LunvarisTexture>> targets;
        while (targets.size() < 4000) {
          targets.push_back(std::make_unique<LunvarisTexture>(kSide, kSide));
          if (targets.back()->metalTextureAddress() == -1) break;
        }
        report.check(targets.size() > 1 && targets.size() < 4000, "a few targets are made, then one is not");
        const std::string refusal = output.take();
        report.check(refusal == "Error allocating pixel buffer\n" ||
                         (device.copies() == 2 && refusal == "Error creating texture from image\n"),
                     "the one refused prints its line, not " + refusal);
        targets.pop_back();
        const std::string reason = platformInfoLine("latest texture refused").value_or("");
        report.check(std::regex_match(reason, std::regex("256 x 256: .*: " + std::string(GetParam().cause))),
                     "the reason kept names the limit: " + reason);
        std::size_t readBacks = 0;
        for (const auto& target : targets) {
          target->fillColor();
          const CFRef<const CFData> bytes = target->getTextureBytes();
          readBacks += CFDataGetLength(bytes.get()) == kSide * kSide * 4 &&
                       CFDataGetBytePtr(bytes.get())[kSide * kSide * 4 - 2] == 0xFF;
        }
        report.check(readBacks == targets.size(), "every live target fills and reads back, not " +
                                                      std::to_string(readBacks) + " of " +
                                                      std::to_string(targets.size()));
        targets.clear();
        report.check(LunvarisTexture(kSide, kSide).metalTextureAddress() != -1,
                     "once they have ended a new target is made");
        report.check(output.take().empty(), "nothing else is printed");
      }),
      "");
}

INSTANTIATE_TEST_SUITE_P(
    Limits, AtTheProcessLimit,
    ::testing::Values(ProcessLimit{"MappingLimit", takeAllMappingsButEight,
                                   // lavapipe maps the image's memory of its own
                                   "(mmap: ENOMEM|vkAllocateMemory: VK_ERROR_OUT_OF_DEVICE_MEMORY)"},
                      ProcessLimit{"AddressSpaceLimit",
                                   [](Report& report) {
                                     const rlimit limit{addressSpaceInUse() + 48 * kMiB, RLIM_INFINITY};
                                     report.check(setrlimit(RLIMIT_AS, &limit) == 0,
                                                  "the address space can be limited");
                                   },
                                   "the process's limits \\(memory, address space, cgroups\\) leave no room "
                                   "for .*bytes"}),
    [](const auto& info) { return info.param.name; });

// A host under an address-space limit from the start, before any device is
// made. On the Vulkan run the library chooses the device itself.
struct LimitBeforeTheDevice {
  const char* name;
  std::uint64_t room;         // RLIMIT_AS above what is in use; 0 for none
  const char* hostThreads;    // the host's own LP_NUM_THREADS, if any
  DeviceKind chosen;          // on the Vulkan run
  const char* driverThreads;  // LP_NUM_THREADS afterwards, on the Vulkan run
  friend void PrintTo(const LimitBeforeTheDevice& value, std::ostream* out) { *out << value.name; }
};

class DeviceUnderALimit : public PlatformFixture,
                          public ::testing::WithParamInterface<LimitBeforeTheDevice> {};

// What works on the software device under the limit works on the device the
// library chooses: a 128 MiB target read back whole, 2000 small ones filled, a
// thread of the host's; the driver's threads are limited only where the host
// has not.
TEST_P(DeviceUnderALimit, LeavesTheHostWhatTheSoftwareDeviceLeaves) {
  const LimitBeforeTheDevice limit = GetParam();
  const bool onVulkan = deviceKindUnderTest() == DeviceKind::Vulkan;
  EXPECT_EQ(inChildProcess([&](Report& report) {
              CapturedOutput output;
              if (limit.hostThreads != nullptr) {
                setenv("LP_NUM_THREADS", limit.hostThreads, 1);
              } else {
                unsetenv("LP_NUM_THREADS");
              }
              if (limit.room != 0) {
                const rlimit rlimit{addressSpaceInUse() + limit.room, RLIM_INFINITY};
                report.check(setrlimit(RLIMIT_AS, &rlimit) == 0, "the address space can be limited");
              }
              if (onVulkan) resetPlatformForTesting();
              const std::uint64_t addressSpaceBefore = processStatus("VmSize") << 10;
              constexpr std::int64_t kWidth = 4096, kHeight = 8192;
              LunvarisTexture large(kWidth, kHeight);
              report.check(large.metalTextureAddress() != -1, "a target of 128 MiB is made");
              // The device, the target and the loader: lavapipe with two threads takes 650 MiB.
              const std::uint64_t cost = (processStatus("VmSize") << 10) - addressSpaceBefore;
              if (limit.room != 0) {
                report.check(cost <= 1024 * kMiB, "the device costs " + std::to_string(cost / kMiB) + " MiB");
                report.check(processStatus("Threads") <= 8,
                             "the device starts " + std::to_string(processStatus("Threads")) + " threads");
              }
              if (onVulkan) {
                report.check(deviceKindForTesting(large.metalDevice()) == limit.chosen, "the device chosen");
              }
              const char* threads = std::getenv("LP_NUM_THREADS");
              const char* expected = onVulkan ? limit.driverThreads : limit.hostThreads;
              const bool asExpected = threads == nullptr
                                          ? expected == nullptr
                                          : expected != nullptr && std::strcmp(threads, expected) == 0;
              report.check(asExpected,
                           std::string("LP_NUM_THREADS is ") + (threads == nullptr ? "unset" : threads));
              std::vector<std::unique_ptr<LunvarisTexture>> small;
              for (int i = 0; i < 2000; ++i) {
                small.push_back(std::make_unique<LunvarisTexture>(16, 16));
                small.back()->fillColor();
              }
              report.check(small.back()->metalTextureAddress() != -1, "2000 targets of 16 x 16 are made");
              large.fillColor();
              const CFRef<const CFData> bytes = large.getTextureBytes();
              report.check(CFDataGetLength(bytes.get()) == kWidth * kHeight * 4 &&
                               CFDataGetBytePtr(bytes.get())[2] == 0xFF,
                           "the large target fills and reads back");
              try {
                std::thread([] {}).join();
              } catch (const std::system_error&) {
                report.check(false, "the host can start a thread");
              }
              report.check(output.take().empty(), "nothing is printed");
            }),
            "");
}

// In a cgroup of 100 MiB from the start, a host makes a 64 MiB target on the
// software device. The library asks 128 MiB of the cgroup for the Vulkan
// device (63 MiB resident after its first target, most of it the driver's
// code, which a cgroup charges to the first process that reads it), so it
// makes the target on the software device when it chooses by itself.
TEST_F(MemoryLimitTest, CgroupTooSmallForTheVulkanDeviceLeavesTheHostWhatTheSoftwareDeviceLeaves) {
  std::string why;
  const std::unique_ptr<ChildCgroup> cgroup = ChildCgroup::make(100 * kMiB, why);
  if (!cgroup) GTEST_SKIP() << "no memory cgroup can be made here: " << why;
  const bool onVulkan = deviceKindUnderTest() == DeviceKind::Vulkan;
  EXPECT_EQ(inChildProcess([&](Report& report) {
              CapturedOutput output;
              report.check(cgroup->join(), "the child joins the cgroup");
              if (onVulkan) resetPlatformForTesting();
              LunvarisTexture target(4096, 4096);
              report.check(target.metalTextureAddress() != -1, "a target of 64 MiB is made");
              if (onVulkan) {
                report.check(deviceKindForTesting(target.metalDevice()) == DeviceKind::Software,
                             "the Vulkan device is not made");
              }
              target.fillColor();
              report.check(isOpaqueBlueTexel(target.metalTexture(), 4095, 4095),
                           "it fills to its last pixel");
              report.check(output.take().empty(), "nothing is printed");
            }),
            "");
}

constexpr std::uint64_t kRoomForTheDevice = 1536 * kMiB;
INSTANTIATE_TEST_SUITE_P(
    Limits, DeviceUnderALimit,
    ::testing::Values(LimitBeforeTheDevice{"NoLimitLeavesTheDriverAlone", 0, nullptr, DeviceKind::Vulkan,
                                           nullptr},
                      LimitBeforeTheDevice{"RoomForTheDeviceWithTwoDriverThreads", kRoomForTheDevice, nullptr,
                                           DeviceKind::Vulkan, "2"},
                      LimitBeforeTheDevice{"TheHostsOwnDriverThreadCountIsKept", kRoomForTheDevice, "1",
                                           DeviceKind::Vulkan, "1"},
                      LimitBeforeTheDevice{"TooLittleRoomForTheDeviceIsTheSoftwareDevice", 768 * kMiB,
                                           nullptr, DeviceKind::Software, nullptr}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lunvaris::testing
