// Driver workarounds: which drivers get which, and the first one where its
// driver has the fault, on this machine's lavapipe (Mesa 22.3.6): sequences
// that make lavapipe's submit thread write a freed semaphore run clean through
// the wrapped vkGetInstanceProcAddr. The renderer here is the test's own,
// with the validation layer on and the tests' fault layer below it.
//
// `--without-layers` runs with no layer at all, the racing sequences' own
// setting: under the validation layer the race does not show. With it,
// `--without-workarounds` gives them the loader's own entry points instead of
// the wrapper's, to show what the wrapper saves them from (they crash, or find
// a fresh semaphore written by the driver):
//   vulkan_workaround_tests --without-layers --without-workarounds
//                           --gtest_filter='Sequences/RacingSequenceTest.*'
// (a crash ends the run: filter one sequence at a time to see each).

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/devices/vulkan/workarounds/DriverWorkarounds.h"
#include "platform/devices/vulkan/workarounds/WrappedProcAddr.h"
#include "tests/vulkan/FaultLayer.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lunvaris::platform::vulkan::workarounds {
namespace {

// Drives real Vulkan submissions through the wrapped entry points and compares what comes back
// with the loader's own, after checking the release parsing and the choice of workarounds on
// made-up driver strings. A RendererInstance holds one lookup function and the calls found through
// it; a RendererDevice is built from it and has to be gone before it. The tests read counts kept
// for the whole process and change the fault layer's settings, so they compare with a starting
// count and put the settings back. The racing tests hand a Sequence to race(), which makes, uses
// up and destroys semaphores round after round. The flag here is set by main before the tests run
// and read by entryPoints().
bool withoutWorkarounds = false;

// The validation layer nearest the renderer, the fault layer below it.
const bool layersNamed = [] {
  // Runs while the program's globals are initialized, so the variables are in place before main
  // and before the loader reads them at instance creation. The last argument, 1, replaces whatever
  // the caller's environment had. main may still take VK_INSTANCE_LAYERS away again; the folder
  // path left behind loads no layer by itself.
  setenv("VK_LAYER_PATH", LUNVARIS_FAULT_LAYER_FOLDER ":/usr/share/vulkan/explicit_layer.d", 1);
  setenv("VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation:VK_LAYER_LUNVARIS_test_faults", 1);
  return true;
}();

// Opens the loader once, on the first call, and keeps the result in a static whose initialization
// C++ makes safe across threads. The library is not closed, so pointers obtained through it stay
// good until the process ends. Null means that the library or its symbol was not found; the
// fixtures skip their tests on that.
PFN_vkGetInstanceProcAddr loader() {
  static const auto entry = [] {
    void* library = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    return library == nullptr
               ? nullptr
               : reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(library, "vkGetInstanceProcAddr"));
  }();
  return entry;
}

// Builds the properties a driver would report. The copy is cut at the size of driverInfo, and the
// bytes after a shorter text are zero from the initializer, which terminates it. A text as long as
// the array leaves no terminator at all, a case the release test uses on purpose.
DriverIdentity driverOf(VkDriverId id, std::string_view info) {
  VkPhysicalDeviceDriverProperties properties{.driverID = id};
  std::copy_n(info.data(), std::min(info.size(), std::size(properties.driverInfo)), properties.driverInfo);
  return identifyDriver(properties);
}

// The enumerator's value is the index of the workaround's flag within the set, hence the cast.
bool semaphoreWaitOn(const DriverWorkarounds& on) {
  return on.test(static_cast<std::size_t>(DriverWorkaround::kSemaphoreDestroyWaitsForSubmitThread));
}

// A release counts only when all three numbers can be read: "Mesa 22.3" gives 0, 0, 0 and not 22,
// 3, 0. The last two texts fill driverInfo to its last byte. In the first of them the nines
// continue the patch number up to the end of the array, so no number is accepted; in the second
// the space ends the number after 6, and 22, 3, 6 is read although no terminator follows.
TEST(DriverWorkaroundKeys, MesaReleaseIsReadFromTheDriverInfo) {
  const struct {
    std::string info;
    std::uint32_t major, minor, patch;
  } cases[] = {
      {"Mesa 22.3.6 (LLVM 15.0.6)", 22, 3, 6},
      {"Mesa 23.1.0-devel (git-1234abcd)", 23, 1, 0},
      {"Mesa 22.3", 0, 0, 0},
      {"Mesa x.3.6", 0, 0, 0},
      {"535.54.03", 0, 0, 0},
      {"", 0, 0, 0},
      // All of driverInfo's bytes used, none of them a terminator.
      {"Mesa 22.3.6" + std::string(VK_MAX_DRIVER_INFO_SIZE - 11, '9'), 0, 0, 0},
      {"Mesa 22.3.6 " + std::string(VK_MAX_DRIVER_INFO_SIZE - 12, 'x'), 22, 3, 6},
  };
  for (const auto& c : cases) {
    const DriverIdentity driver = driverOf(VK_DRIVER_ID_MESA_LLVMPIPE, c.info);
    EXPECT_EQ(driver.mesaMajor, c.major) << c.info;
    EXPECT_EQ(driver.mesaMinor, c.minor) << c.info;
    EXPECT_EQ(driver.mesaPatch, c.patch) << c.info;
  }
}

TEST(DriverWorkaroundKeys, SemaphoreDestroyWaitIsOnForLavapipeOfMesa22And23Only) {
  const struct {
    VkDriverId id;
    std::string_view info;
    bool on;
  } cases[] = {
      {VK_DRIVER_ID_MESA_LLVMPIPE, "Mesa 22.3.6 (LLVM 15.0.6)", true},  // Debian 12's
      {VK_DRIVER_ID_MESA_LLVMPIPE, "Mesa 22.0.0", true},
      {VK_DRIVER_ID_MESA_LLVMPIPE, "Mesa 23.3.6", true},
      {VK_DRIVER_ID_MESA_LLVMPIPE, "Mesa 23.1.0-devel (git-1234abcd)", true},
      {VK_DRIVER_ID_MESA_LLVMPIPE, "Mesa 21.3.9", false},
      {VK_DRIVER_ID_MESA_LLVMPIPE, "Mesa 24.0.0", false},
      // A release it cannot read is not guessed at.
      {VK_DRIVER_ID_MESA_LLVMPIPE, "llvmpipe", false},
      {VK_DRIVER_ID_MESA_RADV, "Mesa 22.3.6", false},
      {VK_DRIVER_ID_INTEL_OPEN_SOURCE_MESA, "Mesa 23.0.4", false},
      {VK_DRIVER_ID_NVIDIA_PROPRIETARY, "535.54.03", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(semaphoreWaitOn(workaroundsFor(driverOf(c.id, c.info))), c.on) << c.id << " " << c.info;
}

// The calls of the test's renderer, looked up through one vkGetInstanceProcAddr.
#define LUNVARIS_TEST_INSTANCE_CALLS(X) \
  X(vkDestroyInstance)                  \
  X(vkEnumeratePhysicalDevices)         \
  X(vkGetPhysicalDeviceProperties)      \
  X(vkGetPhysicalDeviceProperties2)     \
  X(vkCreateDevice)                     \
  X(vkGetDeviceProcAddr)
// These calls are looked up after the device exists, the instance calls above as soon as the
// instance does. Each list is expanded twice, once into members and once into the lookups, so a
// name added here gets both.
#define LUNVARIS_TEST_DEVICE_CALLS(X) \
  X(vkDestroyDevice)                  \
  X(vkGetDeviceQueue)                 \
  X(vkDeviceWaitIdle)                 \
  X(vkCreateCommandPool)              \
  X(vkDestroyCommandPool)             \
  X(vkAllocateCommandBuffers)         \
  X(vkBeginCommandBuffer)             \
  X(vkEndCommandBuffer)               \
  X(vkCreateFence)                    \
  X(vkDestroyFence)                   \
  X(vkResetFences)                    \
  X(vkGetFenceStatus)                 \
  X(vkCreateSemaphore)                \
  X(vkDestroySemaphore)               \
  X(vkGetSemaphoreCounterValue)       \
  X(vkQueueSubmit)                    \
  X(vkQueueSubmit2)

// The member bears the call's own name, so code inside the class reads like plain Vulkan while it
// goes through the pointer that was looked up.
#define LUNVARIS_TEST_MEMBER(name) PFN_##name name = nullptr;
// Needs something callable named lookUp in the scope where it is expanded; the constructors each
// define one just before.
#define LUNVARIS_TEST_LOAD(name) name = reinterpret_cast<PFN_##name>(lookUp(#name));

// An instance as a renderer makes one, through `getInstanceProcAddr`.
class RendererInstance {
 public:
  // vkCreateInstance is looked up with a null handle because no instance exists yet; the other
  // calls are looked up with the new one. Asking for API 1.3 makes vkQueueSubmit2 and timeline
  // semaphores core, so the device needs no extensions for them.
  explicit RendererInstance(PFN_vkGetInstanceProcAddr getInstanceProcAddr) : get(getInstanceProcAddr) {
    const auto create = reinterpret_cast<PFN_vkCreateInstance>(get(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkApplicationInfo application{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                        .apiVersion = VK_API_VERSION_1_3};
    const VkInstanceCreateInfo info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                    .pApplicationInfo = &application};
    EXPECT_EQ(create(&info, nullptr, &instance), VK_SUCCESS);
    const auto lookUp = [this](const char* name) { return get(instance, name); };
    LUNVARIS_TEST_INSTANCE_CALLS(LUNVARIS_TEST_LOAD)
    std::uint32_t count = 1;
    // With count at 1 the call writes at most one device. On a machine with several it returns
    // VK_INCOMPLETE and the first device is still filled in, so that result is no failure here.
    vkEnumeratePhysicalDevices(instance, &count, &physicalDevice);
  }
  // Vulkan requires the instance's devices to be destroyed first. The tests keep to this by
  // declaring the device after the instance, or by joining the threads that own devices before the
  // instance goes out of scope.
  ~RendererInstance() { vkDestroyInstance(instance, nullptr); }
  // A copy would destroy the same instance a second time.
  RendererInstance(const RendererInstance&) = delete;
  RendererInstance& operator=(const RendererInstance&) = delete;

  // Asks through this instance's own calls, so the answer follows the driver the fault layer
  // presents when a test has set one. Tests use it to skip where the workaround is not on.
  DriverWorkarounds workarounds() const {
    return workaroundsOn(vkGetPhysicalDeviceProperties, vkGetPhysicalDeviceProperties2, physicalDevice);
  }

  // Also used by RendererDevice when it looks its calls up through the instance.
  PFN_vkGetInstanceProcAddr get;
  VkInstance instance = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  LUNVARIS_TEST_INSTANCE_CALLS(LUNVARIS_TEST_MEMBER)
};

// How a renderer looks its device's calls up.
enum class Lookup { kDevice, kInstance };

// A device with timeline semaphores and vkQueueSubmit2, an empty command
// buffer and a fence, its calls looked up as `lookup` says.
class RendererDevice {
 public:
  // The steps depend on each other: the device comes first, then its calls, then the queue, pool,
  // command buffer and fence made with those calls. Queue family 0 is used throughout, by leaving
  // the index zero in the queue's and the pool's structures and by passing 0 to vkGetDeviceQueue.
  explicit RendererDevice(const RendererInstance& instance, Lookup lookup = Lookup::kDevice) {
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queueInfo{
        .sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, .queueCount = 1, .pQueuePriorities = &priority};
    // Not const, unlike its neighbours, because the pNext that points to it in the 1.2 structure
    // is a pointer to non-const. The chain runs from the device's info to the 1.2 features and
    // from there to these.
    VkPhysicalDeviceVulkan13Features vulkan13{.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_3_FEATURES,
                                              .synchronization2 = VK_TRUE};
    const VkPhysicalDeviceVulkan12Features vulkan12{
        .sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VULKAN_1_2_FEATURES,
        .pNext = &vulkan13,
        .timelineSemaphore = VK_TRUE};
    const VkDeviceCreateInfo info{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                  .pNext = &vulkan12,
                                  .queueCreateInfoCount = 1,
                                  .pQueueCreateInfos = &queueInfo};
    EXPECT_EQ(instance.vkCreateDevice(instance.physicalDevice, &info, nullptr, &device), VK_SUCCESS);
    // Both ways have to lead to the wrapper when its workaround is on: vkGetDeviceProcAddr gives
    // pointers for this one device, while the instance's lookup gives pointers that find the
    // device from the handle passed to them.
    const auto lookUp = [&](const char* name) {
      return lookup == Lookup::kDevice ? instance.vkGetDeviceProcAddr(device, name)
                                       : instance.get(instance.instance, name);
    };
    LUNVARIS_TEST_DEVICE_CALLS(LUNVARIS_TEST_LOAD)
    vkGetDeviceQueue(device, 0, 0, &queue);
    const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO};
    EXPECT_EQ(vkCreateCommandPool(device, &poolInfo, nullptr, &pool), VK_SUCCESS);
    const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                 .commandPool = pool,
                                                 .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 .commandBufferCount = 1};
    EXPECT_EQ(vkAllocateCommandBuffers(device, &bufferInfo, &commands), VK_SUCCESS);
    // The one command buffer is submitted again while earlier submissions of it may still be
    // pending, for example 64 times in a row in the test of the entries. Without the simultaneous
    // use flag Vulkan does not allow that.
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                         .flags = VK_COMMAND_BUFFER_USAGE_SIMULTANEOUS_USE_BIT};
    vkBeginCommandBuffer(commands, &begin);
    vkEndCommandBuffer(commands);
    // Made unsignalled, so it can go straight into a submit; pollFence() brings it back to that
    // state after each use.
    const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    EXPECT_EQ(vkCreateFence(device, &fenceInfo, nullptr, &fence), VK_SUCCESS);
  }
  ~RendererDevice() {
    // Pending submissions may still use the fence and the command buffer, so the device has to be
    // idle before either goes. Destroying the pool frees the command buffer with it. Semaphores
    // from newSemaphore() are not kept here: the caller destroys them before the device ends.
    EXPECT_EQ(vkDeviceWaitIdle(device), VK_SUCCESS);
    vkDestroyFence(device, fence, nullptr);
    vkDestroyCommandPool(device, pool, nullptr);
    vkDestroyDevice(device, nullptr);
  }
  RendererDevice(const RendererDevice&) = delete;
  RendererDevice& operator=(const RendererDevice&) = delete;

  // The initial value is left zero, so a timeline semaphore starts at 0, the value race() checks
  // for. The caller owns the result.
  VkSemaphore newSemaphore(VkSemaphoreType type = VK_SEMAPHORE_TYPE_TIMELINE) {
    const VkSemaphoreTypeCreateInfo typeInfo{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_TYPE_CREATE_INFO,
                                             .semaphoreType = type};
    const VkSemaphoreCreateInfo info{.sType = VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO, .pNext = &typeInfo};
    VkSemaphore semaphore = VK_NULL_HANDLE;
    EXPECT_EQ(vkCreateSemaphore(device, &info, nullptr, &semaphore), VK_SUCCESS);
    return semaphore;
  }
  // For timeline semaphores only; a binary one has no counter to read.
  std::uint64_t valueOf(VkSemaphore semaphore) {
    std::uint64_t value = 0;
    EXPECT_EQ(vkGetSemaphoreCounterValue(device, semaphore, &value), VK_SUCCESS);
    return value;
  }

  // One batch of the empty command buffer that waits for `wait` and signals
  // `signal` (timeline semaphores, with their values), with `fence`.
  VkResult submit(std::vector<std::pair<VkSemaphore, std::uint64_t>> wait,
                  std::vector<std::pair<VkSemaphore, std::uint64_t>> signal, VkFence withFence,
                  bool commandBuffer = true) {
    // Vulkan takes semaphores and values as separate arrays matched by index, so the pairs are
    // split here. Waiting for {{done, 1}} and signalling {{done, 2}} gives the arrays [done], [1]
    // and [done], [2]. The vectors need to live just until vkQueueSubmit returns.
    std::vector<VkSemaphore> waitSemaphores, signalSemaphores;
    std::vector<std::uint64_t> waitValues, signalValues;
    for (const auto& [semaphore, value] : wait)
      waitSemaphores.push_back(semaphore), waitValues.push_back(value);
    for (const auto& [semaphore, value] : signal)
      signalSemaphores.push_back(semaphore), signalValues.push_back(value);
    // One stage mask for each semaphore waited for, as pWaitDstStageMask is read with the same
    // count.
    const std::vector<VkPipelineStageFlags> stages(wait.size(), VK_PIPELINE_STAGE_ALL_COMMANDS_BIT);
    const VkTimelineSemaphoreSubmitInfo values{
        .sType = VK_STRUCTURE_TYPE_TIMELINE_SEMAPHORE_SUBMIT_INFO,
        .waitSemaphoreValueCount = std::uint32_t(waitValues.size()),
        .pWaitSemaphoreValues = waitValues.data(),
        .signalSemaphoreValueCount = std::uint32_t(signalValues.size()),
        .pSignalSemaphoreValues = signalValues.data()};
    const VkSubmitInfo batch{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                             .pNext = &values,
                             .waitSemaphoreCount = std::uint32_t(waitSemaphores.size()),
                             .pWaitSemaphores = waitSemaphores.data(),
                             .pWaitDstStageMask = stages.data(),
                             .commandBufferCount = commandBuffer ? 1u : 0u,
                             .pCommandBuffers = &commands,
                             .signalSemaphoreCount = std::uint32_t(signalSemaphores.size()),
                             .pSignalSemaphores = signalSemaphores.data()};
    // The result goes back unchecked, because one test expects the submit to be refused.
    return vkQueueSubmit(queue, 1, &batch, withFence);
  }
  // The same through vkQueueSubmit2, signalling only.
  VkResult submit2(const std::vector<VkSemaphore>& signal, std::uint64_t value, VkFence withFence) {
    // In this form the value travels inside each semaphore's own structure, so there is no
    // separate structure of timeline values. All the semaphores get the same value.
    const VkCommandBufferSubmitInfo buffer{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_SUBMIT_INFO,
                                           .commandBuffer = commands};
    std::vector<VkSemaphoreSubmitInfo> signals;
    for (VkSemaphore semaphore : signal) {
      signals.push_back({.sType = VK_STRUCTURE_TYPE_SEMAPHORE_SUBMIT_INFO,
                         .semaphore = semaphore,
                         .value = value,
                         .stageMask = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT});
    }
    const VkSubmitInfo2 batch{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO_2,
                              .commandBufferInfoCount = 1,
                              .pCommandBufferInfos = &buffer,
                              .signalSemaphoreInfoCount = std::uint32_t(signals.size()),
                              .pSignalSemaphoreInfos = signals.data()};
    return vkQueueSubmit2(queue, 1, &batch, withFence);
  }

  // As a renderer library polls its fences: not a moment longer than it must.
  void pollFence() {
    // The loop spins without sleeping, so that the caller can destroy semaphores while the driver
    // may still be finishing the batch. It ends on anything but VK_NOT_READY: a lost device shows
    // up as a failed expectation and not as a hang. The reset makes the fence usable for the next
    // submit.
    VkResult status;
    while ((status = vkGetFenceStatus(device, fence)) == VK_NOT_READY) {
    }
    EXPECT_EQ(status, VK_SUCCESS);
    EXPECT_EQ(vkResetFences(device, 1, &fence), VK_SUCCESS);
  }

  VkDevice device = VK_NULL_HANDLE;
  // Vulkan wants access to a queue synchronized by its user, so one thread at a time may submit on
  // a device.
  VkQueue queue = VK_NULL_HANDLE;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkCommandBuffer commands = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  LUNVARIS_TEST_DEVICE_CALLS(LUNVARIS_TEST_MEMBER)
};

#undef LUNVARIS_TEST_MEMBER
#undef LUNVARIS_TEST_LOAD

// Not all of these need exist on a device: the lookup may give null for a name whose extension is
// not enabled, and the test of the wrapped calls passes over those.
const char* const kWrappedNames[] = {"vkGetDeviceProcAddr", "vkDestroyDevice", "vkCreateSemaphore",
                                     "vkDestroySemaphore",  "vkQueueSubmit",   "vkQueueSubmit2",
                                     "vkQueueSubmit2KHR"};
// Neighbours of the wrapped calls that work on semaphores, fences and queues too, and some
// unrelated ones. Their pointers must equal the loader's exactly.
const char* const kOtherNames[] = {"vkWaitSemaphores", "vkSignalSemaphore", "vkGetSemaphoreCounterValue",
                                   "vkWaitForFences",  "vkResetFences",     "vkDestroyFence",
                                   "vkQueueWaitIdle",  "vkCreateBuffer",    "vkCmdDraw"};

class WrappedProcAddrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (loader() == nullptr) GTEST_SKIP() << "no Vulkan loader";
  }
  // The driver set in the fault layer outlasts the test that set it. gtest runs this after a
  // failed or skipped test as well, so the next test does not start with, say, Mesa 24.0.0 in
  // place of the real driver.
  void TearDown() override { lunvarisTestFaultsSetDriver(VK_DRIVER_ID_MAX_ENUM, ""); }

  PFN_vkGetInstanceProcAddr wrapped() const { return wrapInstanceProcAddr(loader()); }
  // The loader's own lookups of `device`'s calls.
  static PFN_vkGetDeviceProcAddr loaderLookup(const RendererInstance& instance) {
    // Goes through loader() and not through the instance's own lookup, which may be the wrapper's;
    // the result is the yardstick for the comparisons.
    return reinterpret_cast<PFN_vkGetDeviceProcAddr>(loader()(instance.instance, "vkGetDeviceProcAddr"));
  }
};

TEST_F(WrappedProcAddrTest, OnLavapipeOf22TheSemaphoreAndSubmitCallsAreWrappedAndNoOther) {
  RendererInstance instance(wrapped());
  if (!semaphoreWaitOn(instance.workarounds())) GTEST_SKIP() << "this machine's driver has no such fault";
  // Counts are compared with this starting value, as they cover the whole process. The inner block
  // ends the device while the instance lives on, so the last check sees the device's entry go by
  // itself.
  const std::size_t devices = deviceCountForTesting();
  {
    RendererDevice device(instance);
    EXPECT_EQ(deviceCountForTesting(), devices + 1);
    const PFN_vkGetDeviceProcAddr own = loaderLookup(instance);
    for (const char* name : kWrappedNames) {
      const PFN_vkVoidFunction below = own(device.device, name);
      // A null from the loader has nothing to wrap and is not compared.
      if (below != nullptr) {
        EXPECT_NE(instance.vkGetDeviceProcAddr(device.device, name), below) << name;
      }
    }
    for (const char* name : kOtherNames)
      EXPECT_EQ(instance.vkGetDeviceProcAddr(device.device, name), own(device.device, name)) << name;
    EXPECT_EQ(instance.vkEnumeratePhysicalDevices, reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(loader()(
                                                       instance.instance, "vkEnumeratePhysicalDevices")));
  }
  EXPECT_EQ(deviceCountForTesting(), devices);
}

// lavapipe in the likeness of drivers that do not have the fault.
TEST_F(WrappedProcAddrTest, OnADriverWithoutTheFaultEveryDeviceCallIsTheLoadersOwn) {
  // Each driver misses one of the two conditions: the first has the right id with a release too
  // new, the second a matching release with another id.
  const struct {
    VkDriverId id;
    const char* info;
  } drivers[] = {{VK_DRIVER_ID_MESA_LLVMPIPE, "Mesa 24.0.0"}, {VK_DRIVER_ID_MESA_RADV, "Mesa 22.3.6"}};
  for (const auto& driver : drivers) {
    // Set before the instance is made, so that whatever is asked of the driver from then on gets
    // this answer.
    lunvarisTestFaultsSetDriver(driver.id, driver.info);
    RendererInstance instance(wrapped());
    EXPECT_FALSE(semaphoreWaitOn(instance.workarounds())) << driver.info;
    const std::size_t devices = deviceCountForTesting();
    RendererDevice device(instance);
    // With no workaround on, the wrapper keeps no entry for the device, so the count stays where
    // it was.
    EXPECT_EQ(deviceCountForTesting(), devices) << driver.info;
    const PFN_vkGetDeviceProcAddr own = loaderLookup(instance);
    // The two arrays differ in length and hence in type; spans give the loop one type for both.
    for (const std::span<const char* const> names :
         {std::span<const char* const>(kWrappedNames), std::span<const char* const>(kOtherNames)}) {
      for (const char* name : names)
        EXPECT_EQ(instance.vkGetDeviceProcAddr(device.device, name), own(device.device, name)) << name;
    }
  }
}

// Entries go with what they describe: the semaphore, the device, the instance.
TEST_F(WrappedProcAddrTest, EntriesGoWithTheirSemaphoresTheirDeviceAndTheirInstance) {
  const std::size_t instances = instanceCountForTesting();
  const std::size_t devices = deviceCountForTesting();
  {
    RendererInstance instance(wrapped());
    if (!semaphoreWaitOn(instance.workarounds())) GTEST_SKIP() << "this machine's driver has no such fault";
    EXPECT_EQ(instanceCountForTesting(), instances + 1);
    RendererDevice device(instance);
    std::vector<VkSemaphore> timelines, binaries;
    for (int i = 0; i < 64; ++i) timelines.push_back(device.newSemaphore());
    for (int i = 0; i < 4; ++i) binaries.push_back(device.newSemaphore(VK_SEMAPHORE_TYPE_BINARY));
    // Of the 68 semaphores made, the 64 timeline ones are counted and the 4 binary ones are not.
    EXPECT_EQ(trackedSemaphoreCountForTesting(device.device), timelines.size()) << "binary ones are not kept";
    for (VkSemaphore semaphore : timelines)
      EXPECT_EQ(device.submit({}, {{semaphore, 1}}, VK_NULL_HANDLE), VK_SUCCESS);
    for (VkSemaphore semaphore : timelines) device.vkDestroySemaphore(device.device, semaphore, nullptr);
    for (VkSemaphore semaphore : binaries) device.vkDestroySemaphore(device.device, semaphore, nullptr);
    // Checked while the device still lives, which shows that the entries went with their
    // semaphores and not with the device.
    EXPECT_EQ(trackedSemaphoreCountForTesting(device.device), 0u);
    EXPECT_EQ(deviceCountForTesting(), devices + 1);
  }
  EXPECT_EQ(deviceCountForTesting(), devices);
  EXPECT_EQ(instanceCountForTesting(), instances);
}

// A submit the driver refuses never signals what the wrapper added to it: the
// destroy of its semaphore must not wait for that.
TEST_F(WrappedProcAddrTest, ASemaphoreOfARefusedSubmitIsDestroyedWithoutWaitingForIt) {
  RendererInstance instance(wrapped());
  if (!semaphoreWaitOn(instance.workarounds())) GTEST_SKIP() << "this machine's driver has no such fault";
  RendererDevice device(instance);
  const VkSemaphore done = device.newSemaphore();
  // Brings done to 1, so the waits for that value further down can be met.
  EXPECT_EQ(device.submit({}, {{done, 1}}, VK_NULL_HANDLE), VK_SUCCESS);
  const VkSemaphore refused = device.newSemaphore();
  // Refusal stays on until it is set back to VK_SUCCESS, so it encloses exactly one submit.
  lunvarisTestFaultsRefuseSubmits(VK_ERROR_OUT_OF_HOST_MEMORY);
  EXPECT_EQ(device.submit({{done, 1}}, {{refused, 1}}, device.fence), VK_ERROR_OUT_OF_HOST_MEMORY);
  lunvarisTestFaultsRefuseSubmits(VK_SUCCESS);
  // Would hang here if the destroy waited for a signal that the refused submit was to give. The
  // fence passed to that submit was not signalled either, so the next submit can take it without a
  // reset.
  device.vkDestroySemaphore(device.device, refused, nullptr);
  // The queue goes on as before.
  EXPECT_EQ(device.submit({{done, 1}}, {{done, 2}}, device.fence), VK_SUCCESS);
  device.pollFence();
  device.vkDestroySemaphore(device.device, done, nullptr);
}

// The racing sequences: semaphores are destroyed as soon as the renderer
// learns that the submission that used them is done, the last one the driver
// reaches first. Each fresh semaphore, which lavapipe often makes in the
// memory of one just destroyed, must read 0 before it is submitted.
using Semaphores = std::vector<VkSemaphore>;
using Values = std::vector<std::pair<VkSemaphore, std::uint64_t>>;

Values each(const Semaphores& semaphores, std::uint64_t value) {
  Values values;
  for (VkSemaphore semaphore : semaphores) values.emplace_back(semaphore, value);
  return values;
}

// What one round does between making the semaphores and destroying them. By the time run returns,
// it must have learnt that the work using the semaphores is done, because race() destroys them at
// once. It is a plain function pointer, so the lambdas below capture nothing and get all they need
// as arguments.
struct Sequence {
  const char* name;
  Lookup lookup;
  void (*run)(RendererDevice& device, const Semaphores& semaphores, VkSemaphore longLived,
              std::uint64_t round);
};

// gtest names each test by the sequence's name, and prints it so too.
void PrintTo(const Sequence& sequence, std::ostream* out) { *out << sequence.name; }

const Sequence kSequences[] = {
    {"FenceThenTheSemaphoresItSignalled", Lookup::kDevice,
     [](RendererDevice& device, const Semaphores& semaphores, VkSemaphore, std::uint64_t) {
       ASSERT_EQ(device.submit({}, each(semaphores, 1), device.fence), VK_SUCCESS);
       device.pollFence();
     }},
    {"FenceThenTheSemaphoresItWaitedFor", Lookup::kDevice,
     [](RendererDevice& device, const Semaphores& semaphores, VkSemaphore, std::uint64_t) {
       ASSERT_EQ(device.submit({}, each(semaphores, 1), VK_NULL_HANDLE), VK_SUCCESS);
       // This batch has no command buffer: it waits for the 16 semaphores and signals the fence,
       // so the fence tells that the waits are over.
       ASSERT_EQ(device.submit(each(semaphores, 1), {}, device.fence, false), VK_SUCCESS);
       device.pollFence();
     }},
    // Learnt from another semaphore that the same batch signals first.
    {"OtherSemaphoreThenTheSemaphoresSignalledAfterIt", Lookup::kDevice,
     [](RendererDevice& device, const Semaphores& semaphores, VkSemaphore longLived, std::uint64_t round) {
       // The round serves as the value because a timeline semaphore's values must keep rising;
       // longLived starts at 0 and the rounds at 1. Inserted at the front, it can be seen to reach
       // its value while the driver still has the other signals to do.
       Values signals = each(semaphores, 1);
       signals.insert(signals.begin(), {longLived, round});
       ASSERT_EQ(device.submit({}, signals, VK_NULL_HANDLE), VK_SUCCESS);
       while (device.valueOf(longLived) < round) {
       }
     }},
    {"FenceThenTheSemaphoresItSignalledThroughQueueSubmit2", Lookup::kDevice,
     [](RendererDevice& device, const Semaphores& semaphores, VkSemaphore, std::uint64_t) {
       ASSERT_EQ(device.submit2(semaphores, 1, device.fence), VK_SUCCESS);
       device.pollFence();
     }},
    // The calls looked up through the instance: the loader's trampolines.
    {"FenceThenTheSemaphoresItSignalledThroughTheInstancesLookups", Lookup::kInstance,
     [](RendererDevice& device, const Semaphores& semaphores, VkSemaphore, std::uint64_t) {
       ASSERT_EQ(device.submit({}, each(semaphores, 1), device.fence), VK_SUCCESS);
       device.pollFence();
     }},
};

// One race makes 3000 times 16, that is 48000, short-lived semaphores; the test with four devices
// makes 192000.
constexpr int kRounds = 3000;
constexpr int kSemaphoresPerRound = 16;

void race(RendererDevice& device, const Sequence& sequence) {
  const VkSemaphore longLived = device.newSemaphore();
  for (std::uint64_t round = 1; round <= kRounds; ++round) {
    Semaphores semaphores;
    for (int i = 0; i < kSemaphoresPerRound; ++i) {
      semaphores.push_back(device.newSemaphore());
      // A value other than 0 means that something wrote to the semaphore before it was submitted,
      // as a late write meant for a destroyed one in the same memory would.
      ASSERT_EQ(device.valueOf(semaphores.back()), 0u) << "in round " << round << ": the driver wrote it";
    }
    sequence.run(device, semaphores, longLived, round);
    // A failed ASSERT inside run leaves only that lambda, so the failure has to be looked up here
    // to end the race. gtest keeps it for the whole test, so a failure on one thread also stops
    // the races on the others.
    if (::testing::Test::HasFatalFailure()) return;
    // Signals are given in the order 0 to 15, so starting at 15 destroys first the semaphore the
    // driver is likeliest to be still busy with.
    for (auto semaphore = semaphores.rbegin(); semaphore != semaphores.rend(); ++semaphore)
      device.vkDestroySemaphore(device.device, *semaphore, nullptr);
  }
  // A batch may still be finishing when the last round returns, so longLived is destroyed after
  // the device is idle.
  ASSERT_EQ(device.vkDeviceWaitIdle(device.device), VK_SUCCESS);
  device.vkDestroySemaphore(device.device, longLived, nullptr);
}

class RacingSequenceTest : public ::testing::TestWithParam<Sequence> {
 protected:
  void SetUp() override {
    if (loader() == nullptr) GTEST_SKIP() << "no Vulkan loader";
  }
  // Reads the flag when a test runs, after main has parsed the arguments.
  static PFN_vkGetInstanceProcAddr entryPoints() {
    return withoutWorkarounds ? loader() : wrapInstanceProcAddr(loader());
  }
};

TEST_P(RacingSequenceTest, RunsToTheEndWithEveryFreshSemaphoreUnwritten) {
  RendererInstance instance(entryPoints());
  RendererDevice device(instance, GetParam().lookup);
  race(device, GetParam());
  EXPECT_EQ(trackedSemaphoreCountForTesting(device.device), 0u);
}

TEST_P(RacingSequenceTest, RunsToTheEndOnFourDevicesAtOnce) {
  RendererInstance instance(entryPoints());
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // Each thread makes and destroys its own device, so queues and trackers are not shared; the
    // instance is, and it outlives the threads because they are joined below.
    threads.emplace_back([&] {
      RendererDevice device(instance, GetParam().lookup);
      race(device, GetParam());
      EXPECT_EQ(trackedSemaphoreCountForTesting(device.device), 0u);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The tracker of one device from several threads: while one runs the
// sequence, others make and end semaphores of their own on the same device.
TEST_P(RacingSequenceTest, RunsToTheEndWhileOtherThreadsMakeAndEndSemaphoresOnTheSameDevice) {
  RendererInstance instance(entryPoints());
  RendererDevice device(instance, GetParam().lookup);
  std::atomic<bool> raced{false};
  std::vector<std::thread> others;
  for (int i = 0; i < 3; ++i) {
    // These threads make and destroy semaphores but do not submit, which leaves the queue to the
    // racing thread alone.
    others.emplace_back([&] {
      while (!raced.load()) device.vkDestroySemaphore(device.device, device.newSemaphore(), nullptr);
    });
  }
  race(device, GetParam());
  // Reached after a failed race too, since ASSERT merely returns from race(); otherwise the other
  // threads would loop for good and the joins would hang.
  raced.store(true);
  for (std::thread& thread : others) thread.join();
  EXPECT_EQ(trackedSemaphoreCountForTesting(device.device), 0u);
}

// gtest accepts letters, digits and underscores in these names and wants each to be unique, so a
// new sequence's name has to keep to that.
INSTANTIATE_TEST_SUITE_P(Sequences, RacingSequenceTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lunvaris::platform::vulkan::workarounds

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // InitGoogleTest has already taken its own flags out of argv. Both options must take effect
  // before RUN_ALL_TESTS, as the loader reads the layers' variable when a test creates its
  // instance.
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--without-workarounds")
      lunvaris::platform::vulkan::workarounds::withoutWorkarounds = true;
    if (std::string_view(argv[i]) == "--without-layers") unsetenv("VK_INSTANCE_LAYERS");
  }
  return RUN_ALL_TESTS();
}
