#include "examples/VulkanRenderer.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <functional>
#include <iterator>

#include "examples/shaders/triangle.frag.h"
#include "examples/shaders/triangle.vert.h"
#include "LunvarisTexture/platform/VulkanImage.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// Everything is looked up through the handle's vkGetInstanceProcAddr: the
// renderer links no Vulkan library of its own.
#define RENDERER_INSTANCE_FUNCTIONS(X)        \
  X(vkDestroyInstance)                        \
  X(vkEnumeratePhysicalDevices)               \
  X(vkEnumerateDeviceExtensionProperties)     \
  X(vkGetPhysicalDeviceQueueFamilyProperties) \
  X(vkGetPhysicalDeviceProperties)            \
  X(vkGetPhysicalDeviceMemoryProperties)      \
  X(vkCreateDevice)                           \
  X(vkGetDeviceProcAddr)

#define RENDERER_DEVICE_FUNCTIONS(X)      \
  X(vkDestroyDevice)                      \
  X(vkGetDeviceQueue)                     \
  X(vkQueueSubmit)                        \
  X(vkCreateImage)                        \
  X(vkDestroyImage)                       \
  X(vkGetImageSubresourceLayout)          \
  X(vkGetMemoryHostPointerPropertiesEXT)  \
  X(vkAllocateMemory)                     \
  X(vkFreeMemory)                         \
  X(vkBindImageMemory)                    \
  X(vkCreateImageView)                    \
  X(vkDestroyImageView)                   \
  X(vkCreateBuffer)                       \
  X(vkDestroyBuffer)                      \
  X(vkGetBufferMemoryRequirements)        \
  X(vkBindBufferMemory)                   \
  X(vkMapMemory)                          \
  X(vkCreateRenderPass)                   \
  X(vkDestroyRenderPass)                  \
  X(vkCreateFramebuffer)                  \
  X(vkDestroyFramebuffer)                 \
  X(vkCreateShaderModule)                 \
  X(vkDestroyShaderModule)                \
  X(vkCreatePipelineLayout)               \
  X(vkDestroyPipelineLayout)              \
  X(vkCreateGraphicsPipelines)            \
  X(vkDestroyPipeline)                    \
  X(vkCreateCommandPool)                  \
  X(vkDestroyCommandPool)                 \
  X(vkAllocateCommandBuffers)             \
  X(vkBeginCommandBuffer)                 \
  X(vkEndCommandBuffer)                   \
  X(vkCmdPipelineBarrier)                 \
  X(vkCmdBeginRenderPass)                 \
  X(vkCmdEndRenderPass)                   \
  X(vkCmdBindPipeline)                    \
  X(vkCmdPushConstants)                   \
  X(vkCmdDraw)                            \
  X(vkCmdCopyImageToBuffer)               \
  X(vkCreateFence)                        \
  X(vkDestroyFence)                       \
  X(vkWaitForFences)                      \
  X(vkResetFences)

struct Functions {
#define RENDERER_MEMBER(name) PFN_##name name = nullptr;
  RENDERER_INSTANCE_FUNCTIONS(RENDERER_MEMBER)
  RENDERER_DEVICE_FUNCTIONS(RENDERER_MEMBER)
#undef RENDERER_MEMBER

  bool loadInstance(PFN_vkGetInstanceProcAddr getInstanceProcAddr, VkInstance instance) {
    bool complete = true;
#define RENDERER_LOAD(name) \
  complete &= (name = reinterpret_cast<PFN_##name>(getInstanceProcAddr(instance, #name))) != nullptr;
    RENDERER_INSTANCE_FUNCTIONS(RENDERER_LOAD)
#undef RENDERER_LOAD
    return complete;
  }
  bool loadDevice(VkDevice device) {
    bool complete = true;
#define RENDERER_LOAD(name) complete &= (name = reinterpret_cast<PFN_##name>(vkGetDeviceProcAddr(device, #name))) != nullptr;
    RENDERER_DEVICE_FUNCTIONS(RENDERER_LOAD)
#undef RENDERER_LOAD
    return complete;
  }
};

bool succeeded(VkResult result, const char* what, std::string& error) {
  if (result == VK_SUCCESS) return true;
  error = std::string(what) + " failed with VkResult " + std::to_string(result);
  return false;
}

constexpr VkImageSubresourceRange kColourLevel0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};

class Renderer final : public VulkanRenderer {
 public:
  explicit Renderer(const LunvarisVulkanImage& image) : image_(image) {}

  // Every submission was waited for, so nothing here is still in use.
  ~Renderer() override {
    if (device_ != VK_NULL_HANDLE) destroyDeviceObjects();
    if (ownDevice_ && instance_ != VK_NULL_HANDLE) vk_.vkDestroyInstance(instance_, nullptr);
  }

  void destroyDeviceObjects() {
    vk_.vkDestroyFence(device_, fence_, nullptr);
    vk_.vkDestroyCommandPool(device_, commandPool_, nullptr);
    vk_.vkDestroyPipeline(device_, pipeline_, nullptr);
    vk_.vkDestroyPipelineLayout(device_, pipelineLayout_, nullptr);
    vk_.vkDestroyFramebuffer(device_, framebuffer_, nullptr);
    vk_.vkDestroyRenderPass(device_, renderPass_, nullptr);
    vk_.vkDestroyBuffer(device_, readBuffer_, nullptr);
    vk_.vkFreeMemory(device_, readMemory_, nullptr);
    if (ownDevice_) {
      vk_.vkDestroyImageView(device_, view_, nullptr);
      vk_.vkDestroyImage(device_, target_, nullptr);
      vk_.vkFreeMemory(device_, importedMemory_, nullptr);
      vk_.vkDestroyDevice(device_, nullptr);
    }
  }

  bool setUpShared(std::string& error) {
    instance_ = image_.instance;
    physicalDevice_ = image_.physicalDevice;
    if (!vk_.loadInstance(image_.getInstanceProcAddr, instance_)) {
      error = "the handle's instance lacks an entry point";
      return false;
    }
    device_ = image_.device;
    if (!vk_.loadDevice(device_)) {
      error = "the handle's device lacks an entry point";
      return false;
    }
    queueFamily_ = image_.queueFamilyIndex;
    queue_ = image_.queue;
    target_ = image_.image;
    view_ = image_.imageView;
    return setUpDrawing(error);
  }

  // A device of the renderer's own that imports the host memory behind the
  // texture and binds an image of its own, laid out as the handle says, to it.
  bool setUpOwnDevice(std::string& error) {
    ownDevice_ = true;
    const auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(
        image_.getInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
    const VkApplicationInfo application{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                        .pApplicationName = "vulkan_triangle_demo",
                                        .apiVersion = VK_API_VERSION_1_1};
    const VkInstanceCreateInfo instanceInfo{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                            .pApplicationInfo = &application};
    if (!succeeded(createInstance(&instanceInfo, nullptr, &instance_), "vkCreateInstance", error)) {
      instance_ = VK_NULL_HANDLE;
      return false;
    }
    if (!vk_.loadInstance(image_.getInstanceProcAddr, instance_)) {
      error = "the new instance lacks an entry point";
      return false;
    }
    if (!pickPhysicalDevice(error)) return false;

    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queueInfo{.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO,
                                            .queueFamilyIndex = queueFamily_,
                                            .queueCount = 1,
                                            .pQueuePriorities = &priority};
    const char* const extensions[] = {VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME};
    const VkDeviceCreateInfo deviceInfo{.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO,
                                        .queueCreateInfoCount = 1,
                                        .pQueueCreateInfos = &queueInfo,
                                        .enabledExtensionCount = 1,
                                        .ppEnabledExtensionNames = extensions};
    if (!succeeded(vk_.vkCreateDevice(physicalDevice_, &deviceInfo, nullptr, &device_), "vkCreateDevice", error)) {
      device_ = VK_NULL_HANDLE;
      return false;
    }
    if (!vk_.loadDevice(device_)) {
      error = "the new device lacks an entry point";
      return false;
    }
    vk_.vkGetDeviceQueue(device_, queueFamily_, 0, &queue_);

    const VkExternalMemoryImageCreateInfo external{.sType = VK_STRUCTURE_TYPE_EXTERNAL_MEMORY_IMAGE_CREATE_INFO,
                                                   .handleTypes = image_.handleType};
    const VkImageCreateInfo imageInfo{.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO,
                                      .pNext = &external,
                                      .imageType = VK_IMAGE_TYPE_2D,
                                      .format = image_.format,
                                      .extent = image_.extent,
                                      .mipLevels = 1,
                                      .arrayLayers = 1,
                                      .samples = VK_SAMPLE_COUNT_1_BIT,
                                      .tiling = image_.tiling,
                                      .usage = image_.usage,
                                      .sharingMode = VK_SHARING_MODE_EXCLUSIVE,
                                      .initialLayout = VK_IMAGE_LAYOUT_UNDEFINED};
    if (!succeeded(vk_.vkCreateImage(device_, &imageInfo, nullptr, &target_), "vkCreateImage", error)) return false;
    VkSubresourceLayout layout{};
    const VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    vk_.vkGetImageSubresourceLayout(device_, target_, &level0, &layout);
    if (layout.rowPitch != image_.rowPitch || layout.offset != 0) {
      error = "this device lays the image out with other rows than the texture's";
      return false;
    }
    VkMemoryHostPointerPropertiesEXT pointer{.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    if (!succeeded(vk_.vkGetMemoryHostPointerPropertiesEXT(device_, image_.handleType, image_.hostPointer, &pointer),
                   "vkGetMemoryHostPointerPropertiesEXT", error)) {
      return false;
    }
    const VkImportMemoryHostPointerInfoEXT import{.sType = VK_STRUCTURE_TYPE_IMPORT_MEMORY_HOST_POINTER_INFO_EXT,
                                                  .handleType = image_.handleType,
                                                  .pHostPointer = image_.hostPointer};
    const VkMemoryAllocateInfo allocation{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                          .pNext = &import,
                                          .allocationSize = image_.allocationSize,
                                          .memoryTypeIndex = lowestBit(pointer.memoryTypeBits)};
    if (!succeeded(vk_.vkAllocateMemory(device_, &allocation, nullptr, &importedMemory_), "vkAllocateMemory", error) ||
        !succeeded(vk_.vkBindImageMemory(device_, target_, importedMemory_, 0), "vkBindImageMemory", error)) {
      return false;
    }
    const VkImageViewCreateInfo viewInfo{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                         .image = target_,
                                         .viewType = VK_IMAGE_VIEW_TYPE_2D,
                                         .format = image_.format,
                                         .subresourceRange = kColourLevel0};
    if (!succeeded(vk_.vkCreateImageView(device_, &viewInfo, nullptr, &view_), "vkCreateImageView", error)) {
      return false;
    }
    if (!setUpDrawing(error)) return false;
    // Its own image starts undefined; it stays general as the texture's does.
    return submit(
        [this](VkCommandBuffer commands) {
          imageBarrier(commands, VK_IMAGE_LAYOUT_UNDEFINED, 0, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT,
                       VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT,
                       VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT);
        },
        error);
  }

  std::string deviceName() const override {
    VkPhysicalDeviceProperties properties{};
    vk_.vkGetPhysicalDeviceProperties(physicalDevice_, &properties);
    return std::string(properties.deviceName) + (ownDevice_ ? " (a VkDevice of the renderer's own)"
                                                            : " (the library's VkDevice and queue)");
  }

  bool draw(const TriangleScene& scene, std::string& error) override {
    return submit(
        [&](VkCommandBuffer commands) {
          VkClearValue clear{};
          std::copy(std::begin(scene.clear), std::end(scene.clear), clear.color.float32);
          const VkRenderPassBeginInfo begin{.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                            .renderPass = renderPass_,
                                            .framebuffer = framebuffer_,
                                            .renderArea = {{0, 0}, {image_.extent.width, image_.extent.height}},
                                            .clearValueCount = 1,
                                            .pClearValues = &clear};
          vk_.vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
          vk_.vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
          vk_.vkCmdPushConstants(commands, pipelineLayout_, kSceneStages, 0, kSceneBytes, &scene);
          vk_.vkCmdDraw(commands, 3, 1, 0, 0);
          vk_.vkCmdEndRenderPass(commands);
          // On a device of its own the renderer makes its writes visible to the
          // CPU itself; on the shared queue the library does that for it.
          if (ownDevice_) {
            imageBarrier(commands, VK_IMAGE_LAYOUT_GENERAL, VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT,
                         VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_HOST_READ_BIT,
                         VK_PIPELINE_STAGE_HOST_BIT);
          }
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
          const VkBufferImageCopy region{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                         .imageExtent = image_.extent};
          vk_.vkCmdCopyImageToBuffer(commands, target_, VK_IMAGE_LAYOUT_GENERAL, readBuffer_, 1, &region);
          const VkBufferMemoryBarrier toHost{.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER,
                                             .srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT,
                                             .dstAccessMask = VK_ACCESS_HOST_READ_BIT,
                                             .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                             .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                             .buffer = readBuffer_,
                                             .size = VK_WHOLE_SIZE};
          vk_.vkCmdPipelineBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 0,
                                   nullptr, 1, &toHost, 0, nullptr);
        },
        error);
    if (!copied) return false;
    const auto* bytes = static_cast<const std::uint8_t*>(readMapping_);
    texels.assign(bytes, bytes + readBytes());
    return true;
  }

 private:
  static constexpr VkShaderStageFlags kSceneStages = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  static constexpr std::uint32_t kSceneBytes = offsetof(TriangleScene, clear);

  static std::uint32_t lowestBit(std::uint32_t bits) {
    std::uint32_t index = 0;
    while (bits != 0 && (bits & 1) == 0) {
      bits >>= 1;
      ++index;
    }
    return index;
  }

  VkDeviceSize readBytes() const {
    return VkDeviceSize{image_.extent.width} * image_.extent.height * 4;
  }

  bool pickPhysicalDevice(std::string& error) {
    std::uint32_t count = 0;
    vk_.vkEnumeratePhysicalDevices(instance_, &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vk_.vkEnumeratePhysicalDevices(instance_, &count, devices.data());
    for (VkPhysicalDevice device : devices) {
      std::uint32_t extensionCount = 0;
      vk_.vkEnumerateDeviceExtensionProperties(device, nullptr, &extensionCount, nullptr);
      std::vector<VkExtensionProperties> extensions(extensionCount);
      vk_.vkEnumerateDeviceExtensionProperties(device, nullptr, &extensionCount, extensions.data());
      const bool importsHostMemory = std::any_of(extensions.begin(), extensions.end(), [](const auto& extension) {
        return std::strcmp(extension.extensionName, VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME) == 0;
      });
      std::uint32_t familyCount = 0;
      vk_.vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, nullptr);
      std::vector<VkQueueFamilyProperties> families(familyCount);
      vk_.vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, families.data());
      for (std::uint32_t family = 0; importsHostMemory && family < familyCount; ++family) {
        if ((families[family].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) {
          physicalDevice_ = device;
          queueFamily_ = family;
          return true;
        }
      }
    }
    error = "no device here imports host memory";
    return false;
  }

  bool memoryType(std::uint32_t typeBits, VkMemoryPropertyFlags flags, std::uint32_t& type) const {
    VkPhysicalDeviceMemoryProperties properties{};
    vk_.vkGetPhysicalDeviceMemoryProperties(physicalDevice_, &properties);
    for (std::uint32_t i = 0; i < properties.memoryTypeCount; ++i) {
      if ((typeBits & (1u << i)) != 0 && (properties.memoryTypes[i].propertyFlags & flags) == flags) {
        type = i;
        return true;
      }
    }
    return false;
  }

  // The render pass, pipeline, command buffer and read-back buffer.
  bool setUpDrawing(std::string& error) {
    const VkAttachmentDescription attachment{.format = image_.format,
                                             .samples = VK_SAMPLE_COUNT_1_BIT,
                                             .loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR,
                                             .storeOp = VK_ATTACHMENT_STORE_OP_STORE,
                                             .stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE,
                                             .stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                             .initialLayout = image_.layout,
                                             .finalLayout = image_.layout};
    const VkAttachmentReference colour{0, image_.layout};
    const VkSubpassDescription subpass{.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS,
                                       .colorAttachmentCount = 1,
                                       .pColorAttachments = &colour};
    const VkRenderPassCreateInfo passInfo{.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
                                          .attachmentCount = 1,
                                          .pAttachments = &attachment,
                                          .subpassCount = 1,
                                          .pSubpasses = &subpass};
    if (!succeeded(vk_.vkCreateRenderPass(device_, &passInfo, nullptr, &renderPass_), "vkCreateRenderPass", error)) {
      return false;
    }
    const VkFramebufferCreateInfo framebufferInfo{.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                                  .renderPass = renderPass_,
                                                  .attachmentCount = 1,
                                                  .pAttachments = &view_,
                                                  .width = image_.extent.width,
                                                  .height = image_.extent.height,
                                                  .layers = 1};
    if (!succeeded(vk_.vkCreateFramebuffer(device_, &framebufferInfo, nullptr, &framebuffer_), "vkCreateFramebuffer",
                   error)) {
      return false;
    }
    return setUpPipeline(error) && setUpCommands(error) && setUpReadBuffer(error);
  }

  bool setUpPipeline(std::string& error) {
    const VkPushConstantRange scene{kSceneStages, 0, kSceneBytes};
    const VkPipelineLayoutCreateInfo layoutInfo{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                .pushConstantRangeCount = 1,
                                                .pPushConstantRanges = &scene};
    if (!succeeded(vk_.vkCreatePipelineLayout(device_, &layoutInfo, nullptr, &pipelineLayout_),
                   "vkCreatePipelineLayout", error)) {
      return false;
    }
    VkShaderModule vertex = VK_NULL_HANDLE;
    VkShaderModule fragment = VK_NULL_HANDLE;
    const VkShaderModuleCreateInfo vertexInfo{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                              .codeSize = sizeof kTriangleVertexShader,
                                              .pCode = kTriangleVertexShader};
    const VkShaderModuleCreateInfo fragmentInfo{.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO,
                                                .codeSize = sizeof kTriangleFragmentShader,
                                                .pCode = kTriangleFragmentShader};
    bool made = succeeded(vk_.vkCreateShaderModule(device_, &vertexInfo, nullptr, &vertex), "vkCreateShaderModule",
                          error) &&
                succeeded(vk_.vkCreateShaderModule(device_, &fragmentInfo, nullptr, &fragment),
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
      const VkPipelineVertexInputStateCreateInfo vertexInput{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
      const VkPipelineInputAssemblyStateCreateInfo assembly{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
          .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
      const VkViewport viewport{0.0f, 0.0f, static_cast<float>(image_.extent.width),
                                static_cast<float>(image_.extent.height), 0.0f, 1.0f};
      const VkRect2D scissor{{0, 0}, {image_.extent.width, image_.extent.height}};
      const VkPipelineViewportStateCreateInfo viewportState{.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
                                                            .viewportCount = 1,
                                                            .pViewports = &viewport,
                                                            .scissorCount = 1,
                                                            .pScissors = &scissor};
      const VkPipelineRasterizationStateCreateInfo rasterization{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
          .polygonMode = VK_POLYGON_MODE_FILL,
          .cullMode = VK_CULL_MODE_NONE,
          .frontFace = VK_FRONT_FACE_CLOCKWISE,
          .lineWidth = 1.0f};
      const VkPipelineMultisampleStateCreateInfo multisample{
          .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
          .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT};
      const VkPipelineColorBlendAttachmentState blendAttachment{
          .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                            VK_COLOR_COMPONENT_A_BIT};
      const VkPipelineColorBlendStateCreateInfo blend{.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
                                                      .attachmentCount = 1,
                                                      .pAttachments = &blendAttachment};
      const VkGraphicsPipelineCreateInfo pipelineInfo{.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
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
      made = succeeded(vk_.vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &pipelineInfo, nullptr, &pipeline_),
                       "vkCreateGraphicsPipelines", error);
    }
    vk_.vkDestroyShaderModule(device_, fragment, nullptr);
    vk_.vkDestroyShaderModule(device_, vertex, nullptr);
    return made;
  }

  bool setUpCommands(std::string& error) {
    const VkCommandPoolCreateInfo poolInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO,
                                           .flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT,
                                           .queueFamilyIndex = queueFamily_};
    const VkFenceCreateInfo fenceInfo{.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO};
    if (!succeeded(vk_.vkCreateCommandPool(device_, &poolInfo, nullptr, &commandPool_), "vkCreateCommandPool", error) ||
        !succeeded(vk_.vkCreateFence(device_, &fenceInfo, nullptr, &fence_), "vkCreateFence", error)) {
      return false;
    }
    const VkCommandBufferAllocateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO,
                                                 .commandPool = commandPool_,
                                                 .level = VK_COMMAND_BUFFER_LEVEL_PRIMARY,
                                                 .commandBufferCount = 1};
    return succeeded(vk_.vkAllocateCommandBuffers(device_, &bufferInfo, &commands_), "vkAllocateCommandBuffers", error);
  }

  // A host-visible buffer that a copy of the whole image lands in.
  bool setUpReadBuffer(std::string& error) {
    const VkBufferCreateInfo bufferInfo{.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO,
                                        .size = readBytes(),
                                        .usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                        .sharingMode = VK_SHARING_MODE_EXCLUSIVE};
    if (!succeeded(vk_.vkCreateBuffer(device_, &bufferInfo, nullptr, &readBuffer_), "vkCreateBuffer", error)) {
      return false;
    }
    VkMemoryRequirements requirements{};
    vk_.vkGetBufferMemoryRequirements(device_, readBuffer_, &requirements);
    std::uint32_t type = 0;
    if (!memoryType(requirements.memoryTypeBits,
                    VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, type)) {
      error = "no host-visible coherent memory for the read-back buffer";
      return false;
    }
    const VkMemoryAllocateInfo allocation{.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO,
                                          .allocationSize = requirements.size,
                                          .memoryTypeIndex = type};
    return succeeded(vk_.vkAllocateMemory(device_, &allocation, nullptr, &readMemory_), "vkAllocateMemory", error) &&
           succeeded(vk_.vkBindBufferMemory(device_, readBuffer_, readMemory_, 0), "vkBindBufferMemory", error) &&
           succeeded(vk_.vkMapMemory(device_, readMemory_, 0, VK_WHOLE_SIZE, 0, &readMapping_), "vkMapMemory", error);
  }

  void imageBarrier(VkCommandBuffer commands, VkImageLayout from, VkAccessFlags sourceAccess,
                    VkPipelineStageFlags sourceStages, VkAccessFlags destinationAccess,
                    VkPipelineStageFlags destinationStages) const {
    const VkImageMemoryBarrier barrier{.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER,
                                       .srcAccessMask = sourceAccess,
                                       .dstAccessMask = destinationAccess,
                                       .oldLayout = from,
                                       .newLayout = VK_IMAGE_LAYOUT_GENERAL,
                                       .srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                       .dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED,
                                       .image = target_,
                                       .subresourceRange = kColourLevel0};
    vk_.vkCmdPipelineBarrier(commands, sourceStages, destinationStages, 0, 0, nullptr, 0, nullptr, 1, &barrier);
  }

  // Records, submits and waits. The library's queue is shared: the submission
  // happens under its lock, as the handle asks.
  bool submit(const std::function<void(VkCommandBuffer)>& record, std::string& error) {
    const VkCommandBufferBeginInfo begin{.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO,
                                         .flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT};
    if (!succeeded(vk_.vkBeginCommandBuffer(commands_, &begin), "vkBeginCommandBuffer", error)) return false;
    record(commands_);
    if (!succeeded(vk_.vkEndCommandBuffer(commands_), "vkEndCommandBuffer", error)) return false;
    const VkSubmitInfo submitInfo{.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO,
                                  .commandBufferCount = 1,
                                  .pCommandBuffers = &commands_};
    if (!ownDevice_) image_.lockQueue(image_.queueLock);
    const VkResult submitted = vk_.vkQueueSubmit(queue_, 1, &submitInfo, fence_);
    if (!ownDevice_) image_.unlockQueue(image_.queueLock);
    if (!succeeded(submitted, "vkQueueSubmit", error) ||
        !succeeded(vk_.vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences", error)) {
      return false;
    }
    return succeeded(vk_.vkResetFences(device_, 1, &fence_), "vkResetFences", error);
  }

  const LunvarisVulkanImage image_;
  Functions vk_;
  bool ownDevice_ = false;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
  std::uint32_t queueFamily_ = 0;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkImage target_ = VK_NULL_HANDLE;
  VkImageView view_ = VK_NULL_HANDLE;
  VkDeviceMemory importedMemory_ = VK_NULL_HANDLE;
  VkRenderPass renderPass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkPipelineLayout pipelineLayout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkCommandPool commandPool_ = VK_NULL_HANDLE;
  VkCommandBuffer commands_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  VkBuffer readBuffer_ = VK_NULL_HANDLE;
  VkDeviceMemory readMemory_ = VK_NULL_HANDLE;
  void* readMapping_ = nullptr;
};

}  // namespace

std::unique_ptr<VulkanRenderer> VulkanRenderer::make(std::int64_t textureAddress, Device device, std::string& error) {
  const LunvarisVulkanImage* image =
      MTLTextureGetVulkanImage(reinterpret_cast<const MTLTexture*>(static_cast<std::intptr_t>(textureAddress)));
  if (image == nullptr) {
    error = "the texture has no Vulkan image: the platform chose its software device";
    return nullptr;
  }
  if (image->version < 1) {
    error = "the image handle is of an unknown version";
    return nullptr;
  }
  auto renderer = std::make_unique<Renderer>(*image);
  const bool ready = device == Device::Shared ? renderer->setUpShared(error) : renderer->setUpOwnDevice(error);
  return ready ? std::move(renderer) : nullptr;
}
