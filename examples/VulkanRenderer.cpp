/*
 * Draws one triangle into a texture's memory with Vulkan and copies the image back for the CPU to
 * inspect. VulkanRenderer::make turns the texture's address into an image handle, then fills a
 * Surface either from the library's device or from an OwnDevice that imports the same host memory.
 * Renderer draws on that Surface without caring where it came from. Its setUp has to succeed
 * before draw or copy, because it makes the objects they use and brings the image into the general
 * layout. All three hand their commands to submit, which waits for the device, so one command
 * buffer and one fence serve them in turn.
 */
#include "examples/VulkanRenderer.h"

// volk is loaded from the handle: the program links no Vulkan library.
#include <volk.h>

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>
#include <utility>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "examples/shaders/triangle.frag.h"
#include "examples/shaders/triangle.vert.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Leaves `error` untouched on success, so calls can be chained with && and the first failure's
// text survives. Anything but VK_SUCCESS counts as a failure, positive codes included: a wait that
// returned VK_TIMEOUT, which is 2, would read "vkWaitForFences failed with VkResult 2".
bool succeeded(VkResult result, const char* what, std::string& error) {
  if (result == VK_SUCCESS) return true;
  error = std::string(what) + " failed with VkResult " + std::to_string(result);
  return false;
}

// The fields are the aspect, first level 0, one level, first layer 0, one layer. The barriers and
// the view share it, so both name the same part of the image.
constexpr VkImageSubresourceRange kColourLevel0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

// What the drawing runs on, as either set-up leaves it: a device with a queue,
// and the texture as an image of that device, with its view.
struct Surface {
  VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
  VkDevice device = VK_NULL_HANDLE;
  std::uint32_t queueFamily = 0;
  VkQueue queue = VK_NULL_HANDLE;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  // Read once, by setUp's barrier, as the layout to leave. OwnDevice keeps this default, which
  // matches the initialLayout its image is created with.
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  // before the renderer's first submission
  // Held around every submission: the library's lock on its shared queue, or
  // nothing on a queue of the renderer's own.
  void* queueLock = nullptr;
  // Captureless lambdas convert to plain function pointers, so submit can call both hooks without
  // a null test. A set-up that replaces them has to supply callable functions.
  void (*lockQueue)(void*) = [](void*) {};
  void (*unlockQueue)(void*) = [](void*) {};
  const char* whose = "";
};

// Set-up one: the library's instance, device and queue, and the texture's own
// image, all from the handle. Nothing to make.
Surface onTheLibrarysDevice(const LunvarisVulkanImage& handle) {
  // The order matters: the loader entry point comes first, then the instance's functions, which
  // are looked up through it, then the device's. volk keeps them in global pointers, so the vk
  // calls below go to whichever device was loaded last.
  volkInitializeCustom(handle.getInstanceProcAddr);
  volkLoadInstanceOnly(handle.instance);
  volkLoadDevice(handle.device);
  // Copies handles without taking ownership. Renderer destroys just what it creates itself, so the
  // library's device, image and view outlive it, and they must stay valid for as long as it is
  // used.
  return {.physicalDevice = handle.physicalDevice,
          .device = handle.device,
          .queueFamily = handle.queueFamilyIndex,
          .queue = handle.queue,
          .image = handle.image,
          .view = handle.imageView,
          .layout = handle.layout,
          .queueLock = handle.queueLock,
          .lockQueue = handle.lockQueue,
          .unlockQueue = handle.unlockQueue,
          .whose = "the library's VkDevice and queue"};
}

// Set-up two: a VkInstance and VkDevice of the renderer's own that import the
// host memory behind the texture and bind an image of their own, made as the
// handle describes the texture's, to it.
class OwnDevice {
 public:
  explicit OwnDevice(const LunvarisVulkanImage& handle) : handle_(handle) {}
  OwnDevice(const OwnDevice&) = delete;
  OwnDevice& operator=(const OwnDevice&) = delete;
  // The drawing's objects are gone by now; these go in the reverse order of their making.
  ~OwnDevice() {
    // A null device means createDevice failed or was not reached, so there is nothing of the
    // device's to destroy. When make stopped part way through importImage, some of these handles
    // are still null, which Vulkan's destroy and free calls ignore.
    if (surface_.device != VK_NULL_HANDLE) {
      vkDestroyImageView(surface_.device, surface_.view, nullptr);
      vkDestroyImage(surface_.device, surface_.image, nullptr);
      vkFreeMemory(surface_.device, memory_, nullptr);
      vkDestroyDevice(surface_.device, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
  }

  // Each step uses what the one before it left in instance_ or surface_, and && stops at the first
  // failure with its reason in `error`. Cleaning up after a partial run is left to the destructor.
  bool make(std::string& error) {
    return createInstance(error) && choosePhysicalDevice(error) && createDevice(error) && importImage(error);
  }
  const Surface& surface() const { return surface_; }

 private:
  bool createInstance(std::string& error) {
    // Supplies vkCreateInstance, which can be looked up before any instance exists. The remaining
    // instance functions follow once there is an instance to ask.
    volkInitializeCustom(handle_.getInstanceProcAddr);
    // Version 1.1 has external memory in its core, which the host memory extension builds on. That
    // is why createDevice can enable that one extension by itself.
    const VkApplicationInfo application{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                        .pApplicationName = "vulkan_triangle_demo",
                                        .apiVersion = VK_API_VERSION_1_1};
    const VkInstanceCreateInfo info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                    .pApplicationInfo = &application};
    if (!succeeded(vkCreateInstance(&info, nullptr, &instance_), "vkCreateInstance", error)) {
      // The output of a failed creation is not to be relied on, and the destructor decides by this
      // handle whether there is an instance to destroy.
      instance_ = VK_NULL_HANDLE;
      return false;
    }
    volkLoadInstanceOnly(instance_);
    return true;
  }

  // The first device that imports host memory, with its first graphics queue
  // family: all this renderer needs of a device.
  bool choosePhysicalDevice(std::string& error) {
    // The usual two calls: the first asks for the count alone, the second fills an array of that
    // size. With no devices the loop below does not run and the search ends in the error.
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    for (VkPhysicalDevice device : devices) {
      std::uint32_t familyCount = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, nullptr);
      std::vector<VkQueueFamilyProperties> families(familyCount);
      vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, families.data());
      // Queue families are known by their position, so the iterator's distance from the start
      // becomes the index. If family 0 offers transfers alone and family 1 has the graphics bit,
      // queueFamily is 1.
      const auto graphics = std::find_if(families.begin(), families.end(), [](const auto& family) {
        return (family.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
      });
      // Both conditions must hold for the same device. One that can import but has no graphics
      // queue is passed over, and the search goes on in the order the driver lists them.
      if (importsHostMemory(device) && graphics != families.end()) {
        surface_.physicalDevice = device;
        surface_.queueFamily = static_cast<std::uint32_t>(graphics - families.begin());
        return true;
      }
    }
    error = "no device here imports host memory";
    return false;
  }

  // An extension has to be reported by the physical device before createDevice may enable it;
  // asking for an absent one makes vkCreateDevice fail. The names are character arrays, hence
  // strcmp rather than ==.
  static bool importsHostMemory(VkPhysicalDevice device) {
    std::uint32_t count = 0;
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, nullptr);
    std::vector<VkExtensionProperties> extensions(count);
    vkEnumerateDeviceExtensionProperties(device, nullptr, &count, extensions.data());
    return std::any_of(extensions.begin(), extensions.end(), [](const auto& extension) {
      return std::strcmp(extension.extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0;
    });
  }

  bool createDevice(std::string& error) {
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queueInfo{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                            .queueFamilyIndex = surface_.queueFamily,
                                            .queueCount = 1,
                                            .pQueuePriorities = &priority};
    // Enabling it is what makes vkGetMemoryHostPointerPropertiesEXT and the import structure
    // usable in importImage.
    const char* const extensions[] = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    const VkDeviceCreateInfo info{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                  .queueCreateInfoCount = 1,
                                  .pQueueCreateInfos = &queueInfo,
                                  .enabledExtensionCount = 1,
                                  .ppEnabledExtensionNames = extensions};
    if (!succeeded(vkCreateDevice(surface_.physicalDevice, &info, nullptr, &surface_.device),
                   "vkCreateDevice", error)) {
      // Keeps the destructor from calling device functions, which volk has not loaded for this
      // device at this point.
      surface_.device = VK_NULL_HANDLE;
      return false;
    }
    // Has to come before vkGetDeviceQueue and the rest of importImage, which are called through
    // the pointers it fills. Queue 0 is the single queue requested above.
    volkLoadDevice(surface_.device);
    vkGetDeviceQueue(surface_.device, surface_.queueFamily, 0, &surface_.queue);
    surface_.whose = "a VkDevice of the renderer's own";
    return true;
  }

  // The image, made as the texture's and with the same rows, over the
  // imported memory. It starts undefined.
  bool importImage(std::string& error) {
    // Declares at creation that the image will be bound to memory of this handle type. Vulkan
    // requires that before imported memory may be bound to it.
    const VkExternalMemoryImageCreateInfo external{
        .sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO, .handleTypes = handle_.handleType};
    const VkImageCreateInfo imageInfo{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                      .pNext = &external,
                                      .imageType = VK_IMAGE_TYPE_2D,
                                      .format = handle_.format,
                                      .extent = handle_.extent,
                                      .mipLevels = 1,
                                      .arrayLayers = 1,
                                      .samples = VK_SAMPLE_COUNT_1_BIT,
                                      .tiling = handle_.tiling,
                                      .usage = handle_.usage,
                                      .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
                                      .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
    if (!succeeded(vkCreateImage(surface_.device, &imageInfo, nullptr, &surface_.image), "vkCreateImage",
                   error)) {
      return false;
    }
    VkSubresourceLayout layout{};
    const VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    vkGetImageSubresourceLayout(surface_.device, surface_.image, &level0, &layout);
    // The image and the texture share bytes, so both must place each texel at the same address.
    // Suppose the texture's rows are 512 bytes apart and this device wants 448: row 1 would be
    // drawn at byte 448, inside the texture's row 0. The offset must be 0 because the image is
    // bound at the start of the memory.
    if (layout.rowPitch != handle_.rowPitch || layout.offset != 0) {
      error = "this device lays the image out with other rows than the texture's";
      return false;
    }
    // Asks which of the device's memory types can import this particular pointer; the answer is a
    // bit mask with one bit per type index.
    VkMemoryHostPointerPropertiesEXT pointer{.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    if (!succeeded(vkGetMemoryHostPointerPropertiesEXT(surface_.device, handle_.handleType,
                                                       handle_.hostPointer, &pointer),
                   "vkGetMemoryHostPointerPropertiesEXT", error)) {
      return false;
    }
    // Also guards the bit count below: countr_zero of 0 gives 32, which is past the last memory
    // type index Vulkan allows.
    if (pointer.memoryTypeBits == 0) {
      error = "this device has no memory type for the texture's memory";
      return false;
    }
    // Chained into the allocation, this makes vkAllocateMemory wrap the existing host memory
    // instead of reserving new memory. Freeing memory_ later ends the import but leaves the host
    // memory to its owner, who must keep it valid until then. The type chosen below is the lowest
    // set bit: a mask of binary 1100 gives index 2.
    const VkImportMemoryHostPointerInfoEXT import{
        .sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT,
        .handleType = handle_.handleType,
        .pHostPointer = handle_.hostPointer};
    // Any type the pointer allows: the CPU's side of the memory is the texture's already.
    const VkMemoryAllocateInfo allocation{
        .sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
        .pNext = &import,
        .allocationSize = handle_.allocationSize,
        .memoryTypeIndex = static_cast<std::uint32_t>(std::countr_zero(pointer.memoryTypeBits))};
    // If the binding fails, memory_ already holds the import and the destructor frees it. Offset 0
    // puts the image's first texel at hostPointer.
    if (!succeeded(vkAllocateMemory(surface_.device, &allocation, nullptr, &memory_), "vkAllocateMemory",
                   error) ||
        !succeeded(vkBindImageMemory(surface_.device, surface_.image, memory_, 0), "vkBindImageMemory",
                   error)) {
      return false;
    }
    // Comes after the binding, since a view may not be made of an image that has no memory yet.
    // The framebuffer attaches this view.
    const VkImageViewCreateInfo viewInfo{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                         .image = surface_.image,
                                         .viewType = VK_IMAGE_VIEW_TYPE_2D,
                                         .format = handle_.format,
                                         .subresourceRange = kColourLevel0};
    return succeeded(vkCreateImageView(surface_.device, &viewInfo, nullptr, &surface_.view),
                     "vkCreateImageView", error);
  }

  // A copy, so the object does not depend on the caller's handle staying in place. The pointers
  // inside still refer to memory that belongs to the texture.
  const LunvarisVulkanImage handle_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDeviceMemory memory_ = VK_NULL_HANDLE;
  Surface surface_;
};

// The drawing core, the same on either set-up: a render pass over the view,
// one pipeline, one command buffer with its fence, and a buffer the device
// copies the image into for the CPU to read.
class Renderer final : public VulkanRenderer {
 public:
  // `own` is the renderer's own device, or null on the library's.
  Renderer(const LunvarisVulkanImage& handle, std::unique_ptr<OwnDevice> own, const Surface& surface)
      : own_(std::move(own)), surface_(surface), format_(handle.format), extent_(handle.extent) {}

  // Every submission was waited for, so nothing here is still in use.
  ~Renderer() override {
    // Also runs when setUp failed part way, where the handles not yet made are null and are
    // skipped by the destroy calls. Destroying the pool frees its command buffer, and freeing
    // readMemory_ ends its mapping. own_ is released after this body, so the device is still alive
    // here.
    const VkDevice device = surface_.device;
    vkDestroyFence(device, fence_, nullptr);
    vkDestroyCommandPool(device, commandPool_, nullptr);
    vkDestroyPipeline(device, pipeline_, nullptr);
    vkDestroyPipelineLayout(device, pipelineLayout_, nullptr);
    vkDestroyFramebuffer(device, framebuffer_, nullptr);
    vkDestroyRenderPass(device, renderPass_, nullptr);
    vkDestroyBuffer(device, readBuffer_, nullptr);
    vkFreeMemory(device, readMemory_, nullptr);
  }

  bool setUp(std::string& error) {
    // The pipeline is built against renderPass_, so the render pass comes first. The commands have
    // to exist before the submission below can record anything.
    if (!setUpRenderPass(error) || !setUpPipeline(error) || !setUpCommands(error) ||
        !setUpReadBuffer(error)) {
      return false;
    }
    // The image is in the general layout for good from here: the library's is
    // there already, one of the renderer's own starts undefined.
    return submit(
        [this](VkCommandBuffer commands) {
          // No earlier access has to be made visible, hence the zero mask and the top of the pipe.
          // The destination names both later uses, drawing into the image and copying out of it.
          imageBarrier(commands, surface_.layout, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT);
        },
        error);
  }

  std::string deviceName() const override {
    // Gives the driver's name for the device followed by the set-up, for example "Some GPU (a
    // VkDevice of the renderer's own)", so output from the two runs can be told apart.
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(surface_.physicalDevice, &properties);
    return std::string(properties.deviceName) + " (" + surface_.whose + ")";
  }

  bool draw(const TriangleScene& scene, std::string& error) override {
    return submit(
        [&](VkCommandBuffer commands) {
          // The clear colour travels with the render pass rather than the push constants, which
          // stop just before that member. Capturing by reference is fine because submit calls the
          // lambda before it returns.
          VkClearValue clear{};
          std::copy(std::begin(scene.clear), std::end(scene.clear), clear.color.float32);
          const VkRenderPassBeginInfo begin{.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                            .renderPass = renderPass_,
                                            .framebuffer = framebuffer_,
                                            .renderArea = {{0, 0}, {extent_.width, extent_.height}},
                                            .clearValueCount = 1,
                                            .pClearValues = &clear};
          vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
          vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
          // The bytes are copied into the command buffer as it is recorded, so `scene` need not
          // outlive the call. The stages and size are the constants the pipeline layout was made
          // with, and the two have to agree.
          vkCmdPushConstants(commands, pipelineLayout_, kSceneStages, 0, kSceneBytes, &scene);
          // Three vertices, one instance, and no vertex buffer bound: the corners reach the
          // shaders through the push constants.
          vkCmdDraw(commands, 3, 1, 0, 0);
          vkCmdEndRenderPass(commands);
          // The drawing reaches the CPU. On the library's queue the library
          // sees to that too; on one of the renderer's own only this does.
          imageBarrier(commands, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_HOST_READ_BIT,
                       VK_PIPELINE_STAGE_HOST_BIT);
        },
        error);
  }

  bool copy(std::vector<std::uint8_t>& texels, std::string& error) override {
    const bool copied = submit(
        [this](VkCommandBuffer commands) {
          // The CPU's writes are visible to work submitted after them; the
          // barrier orders the copy after earlier drawing.
          imageBarrier(commands, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT);
          // The members left zero matter: a row length and image height of 0 mean tightly packed
          // texels, so any padding in the image's rows is dropped. Row y starts at byte y * width
          // * 4 of the buffer.
          const VkBufferImageCopy region{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                         .imageExtent = extent_};
          vkCmdCopyImageToBuffer(commands, surface_.image, VK_IMAGE_LAYOUT_GENERAL, readBuffer_, 1, &region);
          // Waiting for the fence does not by itself make the device's writes visible to the CPU;
          // this barrier to the host stage does, before the mapping is read below.
          const VkBufferMemoryBarrier toHost{.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER,
                                             .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                             .dstAccessMask = VK_ACCESS_HOST_READ_BIT,
                                             .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                             .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                             .buffer = readBuffer_,
                                             .size = VK_WHOLE_SIZE};
          vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                               nullptr, 1, &toHost, 0, nullptr);
        },
        error);
    // On failure `texels` keeps its former contents. On success it is resized to fit and holds the
    // bytes in the channel order of the image's format, since the copy converts nothing.
    if (!copied) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(readMapping_);
    texels.assign(bytes, bytes + readBytes());
    return true;
  }

 private:
  // Used for both the layout's range and the push itself, so that they cannot drift apart.
  static constexpr VkShaderStageFlags kSceneStages =
      VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // Counts everything before `clear`: 24 bytes of corners, 8 of padding and 16 of colour make 48,
  // well within the 128 bytes Vulkan guarantees. The padding puts the colour at byte 32, a
  // multiple of 16 as a vec4 needs. A member added ahead of `clear` would be pushed too and has to
  // match the shaders.
  static constexpr std::uint32_t kSceneBytes = offsetof(TriangleScene, clear);

  // Takes four bytes a texel, so 64 x 32 gives 8192. The width is widened to 64 bits first, so the
  // product is not computed in 32 bits. It sizes the buffer and the copy out of it alike.
  VkDeviceSize readBytes() const { return VkDeviceSize{extent_.width} * extent_.height * 4; }

  // The pass clears the view and draws into it, in the general layout throughout.
  bool setUpRenderPass(std::string& error) {
    // The old contents are cleared, not loaded, and the result is stored, without which the
    // drawing could be discarded. Initial and final layout are both general, matching what setUp's
    // barrier leaves and what copy expects.
    const VkAttachmentDescription attachment{.format = format_,
                                             .samples = VK_SAMPLE_COUNT_1_BIT,
                                             .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
                                             .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
                                             .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                             .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                             .initialLayout = VK_IMAGE_LAYOUT_GENERAL,
                                             .finalLayout = VK_IMAGE_LAYOUT_GENERAL};
    const VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_GENERAL};
    const VkSubpassDescription subpass{.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
                                       .colorAttachmentCount = 1,
                                       .pColorAttachments = &colour};
    const VkRenderPassCreateInfo passInfo{.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
                                          .attachmentCount = 1,
                                          .pAttachments = &attachment,
                                          .subpassCount = 1,
                                          .pSubpasses = &subpass};
    if (!succeeded(vkCreateRenderPass(surface_.device, &passInfo, nullptr, &renderPass_),
                   "vkCreateRenderPass", error)) {
      return false;
    }
    // Tied to the one view of the surface and to the size at construction. A texture of another
    // size or another image needs a new Renderer.
    const VkFramebufferCreateInfo framebufferInfo{.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                                  .renderPass = renderPass_,
                                                  .attachmentCount = 1,
                                                  .pAttachments = &surface_.view,
                                                  .width = extent_.width,
                                                  .height = extent_.height,
                                                  .layers = 1};
    return succeeded(vkCreateFramebuffer(surface_.device, &framebufferInfo, nullptr, &framebuffer_),
                     "vkCreateFramebuffer", error);
  }

  bool setUpPipeline(std::string& error) {
    const VkDevice device = surface_.device;
    const VkPushConstantRange scene{kSceneStages, 0, kSceneBytes};
    const VkPipelineLayoutCreateInfo layoutInfo{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                .pushConstantRangeCount = 1,
                                                .pPushConstantRanges = &scene};
    if (!succeeded(vkCreatePipelineLayout(device, &layoutInfo, nullptr, &pipelineLayout_),
                   "vkCreatePipelineLayout", error)) {
      return false;
    }
    // Start as null so that the destroy calls at the end are valid whichever creation failed.
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    const VkShaderModuleCreateInfo vertexInfo{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                              .codeSize = sizeof kTriangleVertexShader,
                                              .pCode = kTriangleVertexShader};
    const VkShaderModuleCreateInfo fragmentInfo{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                                .codeSize = sizeof kTriangleFragmentShader,
                                                .pCode = kTriangleFragmentShader};
    // From here failures are noted in `made` instead of returned at once, so that each path
    // reaches the clean-up of the modules.
    bool made = succeeded(vkCreateShaderModule(device, &vertexInfo, nullptr, &vertex), "vkCreateShaderModule",
                          error) &&
                succeeded(vkCreateShaderModule(device, &fragmentInfo, nullptr, &fragment),
                          "vkCreateShaderModule", error);
    if (made) {
      const VkPipelineShaderStageCreateInfo stages[] = {
          {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
           .stage = VK_SHADER_STAGE_VERTEX_BIT,
           .module = vertex,
           .pName = "main"},
          {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
           .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
           .module = fragment,
           .pName = "main"},
      };
      // Left without bindings or attributes, because no vertex data is fetched from buffers.
      const VkPipelineVertexInputStateCreateInfo vertexInput{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
      const VkPipelineInputAssemblyStateCreateInfo assembly{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
          .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
      // Maps -1 to 1 onto the whole image with y downwards. On a 100 x 100 target the corner (0,
      // -0.8) lands at (50, 10), the same mapping TriangleScene::coverage uses. Viewport and
      // scissor are baked into the pipeline, so draw sets neither.
      const VkViewport viewport{
          0.0f, 0.0f, static_cast<float>(extent_.width), static_cast<float>(extent_.height), 0.0f, 1.0f};
      const VkRect2D scissor{{0, 0}, {extent_.width, extent_.height}};
      const VkPipelineViewportStateCreateInfo viewportState{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
          .viewportCount = 1,
          .pViewports = &viewport,
          .scissorCount = 1,
          .pScissors = &scissor};
      // With culling off the order of the corners does not matter, so a scene may list them either
      // way round.
      const VkPipelineRasterizationStateCreateInfo rasterization{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
          .polygonMode = VK_POLYGON_MODE_FILL,
          .cullMode = VK_CULL_MODE_NONE,
          .frontFace = VK_FRONT_FACE_CLOCKWISE,
          .lineWidth = 1.0f};
      const VkPipelineMultisampleStateCreateInfo multisample{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
          .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT};
      // Blending stays disabled, so the triangle's colour replaces the clear colour outright. The
      // mask must be spelt out: left at zero it would let no channel be written.
      const VkPipelineColorBlendAttachmentState blendAttachment{
          .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                            VK_COLOR_COMPONENT_A_BIT};
      const VkPipelineColorBlendStateCreateInfo blend{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
          .attachmentCount = 1,
          .pAttachments = &blendAttachment};
      const VkGraphicsPipelineCreateInfo pipelineInfo{
          .sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
          .stageCount = 2,
          .pStages = stages,
          .pVertexInputState = &vertexInput,
          .pInputAssemblyState = &assembly,
          .pViewportState = &viewportState,
          .pRasterizationState = &rasterization,
          .pMultisampleState = &multisample,
          .pColorBlendState = &blend,
          .layout = pipelineLayout_,
          .renderPass = renderPass_};
      made =
          succeeded(vkCreateGraphicsPipelines(device, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline_),
                    "vkCreateGraphicsPipelines", error);
    }
    // A pipeline does not need its modules once it has been created, so they go on success and on
    // failure alike.
    vkDestroyShaderModule(device, fragment, nullptr);
    vkDestroyShaderModule(device, vertex, nullptr);
    return made;
  }

  bool setUpCommands(std::string& error) {
    // The reset flag lets vkBeginCommandBuffer reset the buffer implicitly, which submit relies on
    // to record into the same one again. The family must be that of the queue submitted to.
    const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                           .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                           .queueFamilyIndex = surface_.queueFamily};
    // Created unsignalled, the state vkQueueSubmit requires of a fence; submit restores it after
    // each wait.
    const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!succeeded(vkCreateCommandPool(surface_.device, &poolInfo, nullptr, &commandPool_),
                   "vkCreateCommandPool", error) ||
        !succeeded(vkCreateFence(surface_.device, &fenceInfo, nullptr, &fence_), "vkCreateFence", error)) {
      return false;
    }
    const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                 .commandPool = commandPool_,
                                                 .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 .commandBufferCount = 1};
    return succeeded(vkAllocateCommandBuffers(surface_.device, &bufferInfo, &commands_),
                     "vkAllocateCommandBuffers", error);
  }

  // A host-visible buffer that a copy of the whole image lands in.
  bool setUpReadBuffer(std::string& error) {
    const VkBufferCreateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                        .size = readBytes(),
                                        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    if (!succeeded(vkCreateBuffer(surface_.device, &bufferInfo, nullptr, &readBuffer_), "vkCreateBuffer",
                   error)) {
      return false;
    }
    // The driver may ask for more than readBytes, for alignment, so the allocation takes the size
    // from here. The type mask says which memory the buffer can be bound to.
    VkMemoryRequirements requirements{};
    vkGetBufferMemoryRequirements(surface_.device, readBuffer_, &requirements);
    std::uint32_t type = 0;
    if (!hostCoherentType(requirements.memoryTypeBits, type)) {
      error = "no host-visible coherent memory for the read-back buffer";
      return false;
    }
    const VkMemoryAllocateInfo allocation{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                          .allocationSize = requirements.size,
                                          .memoryTypeIndex = type};
    // The memory stays mapped for the renderer's life, so copy can read readMapping_ without
    // mapping it each time.
    return succeeded(vkAllocateMemory(surface_.device, &allocation, nullptr, &readMemory_),
                     "vkAllocateMemory", error) &&
           succeeded(vkBindBufferMemory(surface_.device, readBuffer_, readMemory_, 0), "vkBindBufferMemory",
                     error) &&
           succeeded(vkMapMemory(surface_.device, readMemory_, 0, VK_WHOLE_SIZE, 0, &readMapping_),
                     "vkMapMemory", error);
  }

  // Takes the first type that the mask permits and that has both properties. With a mask of binary
  // 0110, where type 1 is device-local alone and type 2 is visible and coherent, the result is 2.
  // Coherence spares copy from invalidating the mapped range before it reads; `type` is unchanged
  // when nothing fits.
  bool hostCoherentType(std::uint32_t typeBits, std::uint32_t& type) const {
    constexpr VkMemoryPropertyFlags kHostCoherent =
        VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
    VkPhysicalDeviceMemoryProperties properties{};
    vkGetPhysicalDeviceMemoryProperties(surface_.physicalDevice, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
      if ((typeBits & (1u << i)) != 0 &&
          (properties.memoryTypes[i].propertyFlags & kHostCoherent) == kHostCoherent) {
        type = i;
        return true;
      }
    }
    return false;
  }

  // To the general layout, where the image stays.
  void imageBarrier(VkCommandBuffer commands, VkImageLayout from, VkAccessFlags sourceAccess,
                    VkPipelineStageFlags sourceStages, VkAccessFlags destinationAccess,
                    VkPipelineStageFlags destinationStages) const {
    // Where `from` is already the general layout there is no transition, and the barrier just
    // orders the accesses and makes them visible. Both families are ignored because the image does
    // not change queues.
    const VkImageMemoryBarrier barrier{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                       .srcAccessMask = sourceAccess,
                                       .dstAccessMask = destinationAccess,
                                       .oldLayout = from,
                                       .newLayout = VK_IMAGE_LAYOUT_GENERAL,
                                       .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                       .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                       .image = surface_.image,
                                       .subresourceRange = kColourLevel0};
    vkCmdPipelineBarrier(commands, sourceStages, destinationStages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
  }

  // Records, submits under the surface's queue lock, and waits.
  bool submit(const std::function<void(VkCommandBuffer)>& record, std::string& error) {
    // Beginning discards what was recorded last time. That is allowed because the earlier
    // submission was waited for, so the device no longer uses the buffer.
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                         .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    if (!succeeded(vkBeginCommandBuffer(commands_, &begin), "vkBeginCommandBuffer", error)) return false;
    record(commands_);
    if (!succeeded(vkEndCommandBuffer(commands_), "vkEndCommandBuffer", error)) return false;
    const VkSubmitInfo submitInfo{
        .sType = VK_STRUCTURE_TYPE_SUBMIT_INFO, .commandBufferCount = 1, .pCommandBuffers = &commands_};
    // Vulkan wants access to a queue to be serialised by its callers, and the library may submit
    // to the same one. The lock is released before the result is looked at, so a failed submission
    // does not keep it, and before the wait, so others can submit while this work runs.
    surface_.lockQueue(surface_.queueLock);
    const VkResult submitted = vkQueueSubmit(surface_.queue, 1, &submitInfo, fence_);
    surface_.unlockQueue(surface_.queueLock);
    // The wait has no practical time limit. After it the image, the read-back buffer and the
    // command buffer are free to be used again, and the caller may read the results.
    if (!succeeded(submitted, "vkQueueSubmit", error) ||
        !succeeded(vkWaitForFences(surface_.device, 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences",
                   error)) {
      return false;
    }
    // A fence must be unsignalled when it is submitted, so without this the next submission would
    // be invalid.
    return succeeded(vkResetFences(surface_.device, 1, &fence_), "vkResetFences", error);
  }

  // First, so that it goes last: the surface's device and image are its.
  const std::unique_ptr<OwnDevice> own_;
  // Holds plain handles, valid while own_ or the library keeps the objects behind them alive.
  const Surface surface_;
  const VkFormat format_;
  const VkExtent3D extent_;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkBuffer readBuffer_ = VK_NULL_HANDLE;
  VkDeviceMemory readMemory_ = VK_NULL_HANDLE;
  // Points into readMemory_ from setUpReadBuffer on, and holds the result of the latest copy.
  void* readMapping_ = nullptr;
};

}  // namespace

// Returns a renderer that is ready to draw, or null with the reason in `error`. The handle is
// checked before it is used, the device is chosen next, and setUp comes last because it needs a
// complete Surface.
std::unique_ptr<VulkanRenderer> VulkanRenderer::make(std::int64_t textureAddress, Device device,
                                                     std::string& error) {
  const LunvarisVulkanImage* handle = MTLTextureGetVulkanImage(
      reinterpret_cast<const MTLTexture*>(static_cast<std::intptr_t>(textureAddress)));
  if (handle == nullptr) {
    error = "the texture has no Vulkan image: the platform chose its software device";
    return nullptr;
  }
  // Checked before the other fields are read, since their meaning depends on the version. Later
  // versions are accepted.
  if (handle->version < 1) {
    error = "the image handle is of an unknown version";
    return nullptr;
  }
  std::unique_ptr<OwnDevice> own;
  Surface surface;
  if (device == Device::Shared) {
    surface = onTheLibrarysDevice(*handle);
  } else {
    // In copy mode the image's memory is the device's own: there is no host
    // memory to import (the texture is a GPU's that renders only into its own).
    if (handle->hostPointer == nullptr) {
      error = "the texture is in copy mode: no host memory for a device of the renderer's own to import";
      return nullptr;
    }
    // Held by a unique_ptr from the start, so a failed make destroys the partly built device on
    // return. `surface` is a copy of its handles and stays good when ownership moves to the
    // Renderer, because the OwnDevice object itself does not move.
    own = std::make_unique<OwnDevice>(*handle);
    if (!own->make(error)) return nullptr;
    surface = own->surface();
  }
  auto renderer = std::make_unique<Renderer>(*handle, std::move(own), surface);
  // If setUp fails, the renderer is destroyed on return, which releases what it had made and then
  // its own device, if it has one.
  return renderer->setUp(error) ? std::move(renderer) : nullptr;
}
