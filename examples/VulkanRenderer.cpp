/*
 * Draws a TriangleScene into a texture's memory through Vulkan and reads the result back.
 * VulkanRenderer::make turns the texture's handle into a Surface, either from the library's own
 * device or from an OwnDevice that imports the same host memory, and gives it to a Renderer. From
 * there on the path is one: setUp() builds the pass and pipeline and moves the image to the
 * general layout, after which draw() and copy() each record commands and submit them through the
 * shared Commands object. Steps that can fail return false and leave the reason in `error`.
 * Lifetimes rest on the order in which members are declared.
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
#include <optional>
#include <utility>

#include "LunvarisTexture/platform/VulkanImage.h"
#include "examples/VulkanRendering.h"
#include "examples/shaders/triangle.frag.h"
#include "examples/shaders/triangle.vert.h"

// Vulkan's structures are written with designated initializers that leave the
// rest zero, as the API intends; GCC would warn about every omitted member.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using rendering::DeviceObject;
using rendering::succeeded;

// What the drawing runs on, as either set-up leaves it: a queue to submit on,
// and the texture as an image of that queue's device, with its view.
struct Surface {
  // Plain handles, which this struct does not own: they are copied from the texture's handle or
  // borrowed from an OwnDevice, and whichever it is must outlive the Surface's use.
  rendering::Queue queue;
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED;  // before the renderer's first submission
  // Shown in brackets after the device's name by deviceName().
  const char* whose = "";
};

// Set-up one: the library's instance, device and queue, and the texture's own
// image, all from the handle. Nothing to make.
Surface onTheLibrarysDevice(const LunvarisVulkanImage& handle) {
  // The vk functions are volk's global pointers, so they have to be loaded before the Renderer is
  // constructed and calls through them.
  rendering::loadEntryPoints(handle);
  return {.queue = rendering::Queue::ofTheLibrary(handle),
          .image = handle.image,
          .view = handle.imageView,
          .layout = handle.layout,
          .whose = "the library's VkDevice and queue"};
}

// A VkInstance of the renderer's own.
class Instance {
 public:
  Instance() = default;
  ~Instance() {
    // The test is needed when creation failed: volk loads vkDestroyInstance only once there is an
    // instance, so the pointer itself may still be null.
    if (instance_ != VK_NULL_HANDLE) vkDestroyInstance(instance_, nullptr);
  }
  // A copy would destroy the same instance twice.
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool make(std::string& error) {
    // Version 1.1 has external memory in its core, which the host memory extension builds on, so
    // no instance extension has to be enabled for it.
    const VkApplicationInfo application{.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO,
                                        .pApplicationName = "vulkan_triangle_demo",
                                        .apiVersion = VK_API_VERSION_1_1};
    const VkInstanceCreateInfo info{.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO,
                                    .pApplicationInfo = &application};
    if (!succeeded(vkCreateInstance(&info, nullptr, &instance_), "vkCreateInstance", error)) {
      // Vulkan does not promise what the handle holds after a failure; null keeps the destructor
      // away from it.
      instance_ = VK_NULL_HANDLE;
      return false;
    }
    return true;
  }
  VkInstance get() const { return instance_; }

 private:
  VkInstance instance_ = VK_NULL_HANDLE;
};

// Set-up two: a VkInstance and VkDevice of the renderer's own that import the
// host memory behind the texture and bind an image of their own, made as the
// handle describes the texture's, to it.
class OwnDevice {
 public:
  explicit OwnDevice(const LunvarisVulkanImage& handle) : handle_(handle) {}

  bool make(std::string& error) {
    // Each step uses what the one before it made, and the first failure stops the chain with its
    // reason in `error`. Whatever was made by then is released by the members' destructors.
    return createInstance(error) && choosePhysicalDevice(error) && createDevice(error) && importImage(error);
  }
  // The image starts undefined.
  Surface surface() const {
    // Call this only after make() has returned true, as device_ is empty until then. The layout
    // keeps its default, undefined, which tells setUp() to make the first transition from there.
    return {.queue = device_->queue(),
            .image = image_.get(),
            .view = view_.get(),
            .whose = "a VkDevice of the renderer's own"};
  }

 private:
  bool createInstance(std::string& error) {
    // Starting volk from the handle's getInstanceProcAddr reaches the same Vulkan implementation
    // entry as the library, without opening a loader library. It must come before
    // vkCreateInstance, whose pointer it fills.
    volkInitializeCustom(handle_.getInstanceProcAddr);
    if (!instance_.make(error)) return false;
    // Loads the instance's functions but not the device's; those follow in createDevice() once
    // there is a device to load them from.
    volkLoadInstanceOnly(instance_.get());
    return true;
  }

  // The first device that imports host memory, with its first graphics queue
  // family: all this renderer needs of a device.
  bool choosePhysicalDevice(std::string& error) {
    // Vulkan's usual pair of calls: the first gives the count, the second fills the vector. With
    // no devices the loop below does not run and the search ends in the error.
    std::uint32_t count = 0;
    vkEnumeratePhysicalDevices(instance_.get(), &count, nullptr);
    std::vector<VkPhysicalDevice> devices(count);
    vkEnumeratePhysicalDevices(instance_.get(), &count, devices.data());
    for (VkPhysicalDevice device : devices) {
      std::uint32_t familyCount = 0;
      vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, nullptr);
      std::vector<VkQueueFamilyProperties> families(familyCount);
      vkGetPhysicalDeviceQueueFamilyProperties(device, &familyCount, families.data());
      // A graphics family can also do transfers, as Vulkan guarantees, so this one queue serves
      // both the drawing and the copy in Renderer.
      const auto graphics = std::find_if(families.begin(), families.end(), [](const auto& family) {
        return (family.queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0;
      });
      if (importsHostMemory(device) && graphics != families.end()) {
        physicalDevice_ = device;
        // The iterator's distance is the family's index: with a compute family first and a
        // graphics family second, it is 1.
        queueFamily_ = static_cast<std::uint32_t>(graphics - families.begin());
        return true;
      }
    }
    error = "no device here imports host memory";
    return false;
  }

  // Goes by the extension's name in the device's list. The same name is passed to the device in
  // createDevice(), since an extension has to be enabled as well as present.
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
    // Constructed in place here because the physical device and the family are not known earlier.
    // The constructor reports failure through error(), where an empty string means success.
    device_.emplace(physicalDevice_, queueFamily_,
                    std::vector<const char*>{VK_EXT_EXTERNAL_MEMORY_HOST_EXTENSION_NAME});
    if (!device_->error().empty()) {
      error = device_->error();
      return false;
    }
    // Points volk's global device functions straight at this device, so until they are loaded anew
    // they suit this device and the objects made from it, not another.
    volkLoadDevice(device_->queue().device);
    return true;
  }

  // The image, made as the texture's and with the same rows, over the
  // imported memory.
  bool importImage(std::string& error) {
    const VkDevice device = device_->queue().device;
    // An image has to name at its creation the kind of external memory it will be bound to;
    // without this the imported memory could not be bound to it below.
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
    if (!succeeded(image_.make(vkCreateImage, device, &imageInfo), "vkCreateImage", error)) {
      return false;
    }
    // Both devices address the same bytes, so they must agree on where each row starts. For
    // example, a row of 100 four-byte texels takes 400 bytes when tight but 512 on a device that
    // aligns rows to 256, and the picture would come out sheared. The offset must be 0 because the
    // image is bound at the very start of the imported memory.
    VkSubresourceLayout layout{};
    const VkImageSubresource level0{VK_IMAGE_ASPECT_COLOR_BIT, 0, 0};
    vkGetImageSubresourceLayout(device, image_.get(), &level0, &layout);
    if (layout.rowPitch != handle_.rowPitch || layout.offset != 0) {
      error = "this device lays the image out with other rows than the texture's";
      return false;
    }
    // Asks which of this device's memory types can import this particular pointer; the answer is a
    // mask with one bit per type.
    VkMemoryHostPointerPropertiesEXT pointer{.sType = VK_STRUCTURE_TYPE_MEMORY_HOST_POINTER_PROPERTIES_EXT};
    if (!succeeded(
            vkGetMemoryHostPointerPropertiesEXT(device, handle_.handleType, handle_.hostPointer, &pointer),
            "vkGetMemoryHostPointerPropertiesEXT", error)) {
      return false;
    }
    // The lowest set bit picks the type below: a mask of binary 1100 gives type 2. An empty mask
    // would give 32, which is no memory type, so it is turned away first.
    if (pointer.memoryTypeBits == 0) {
      error = "this device has no memory type for the texture's memory";
      return false;
    }
    // Chained to the allocation, this makes vkAllocateMemory adopt the existing memory instead of
    // allocating. Ownership does not pass: freeing memory_ ends the import and leaves the host
    // memory alone, and that memory has to stay valid until then.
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
    if (!succeeded(memory_.make(vkAllocateMemory, device, &allocation), "vkAllocateMemory", error) ||
        !succeeded(vkBindImageMemory(device, image_.get(), memory_.get(), 0), "vkBindImageMemory", error)) {
      return false;
    }
    // The view comes after the binding, because Vulkan requires an image to have its memory before
    // a view of it is made.
    const VkImageViewCreateInfo viewInfo{.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO,
                                         .image = image_.get(),
                                         .viewType = VK_IMAGE_VIEW_TYPE_2D,
                                         .format = handle_.format,
                                         .subresourceRange = rendering::kColourLevel0};
    return succeeded(view_.make(vkCreateImageView, device, &viewInfo), "vkCreateImageView", error);
  }

  // A copy of the handle's fields; hostPointer in it still refers to the texture's memory.
  const LunvarisVulkanImage handle_;
  // In the order of their making, so that they go in the reverse.
  Instance instance_;
  // Belongs to the instance, so there is nothing to destroy.
  VkPhysicalDevice physicalDevice_ = VK_NULL_HANDLE;
  std::uint32_t queueFamily_ = 0;
  // Empty until createDevice(), which can only construct it once a physical device has been
  // chosen.
  std::optional<rendering::OwnDevice> device_;
  DeviceObject<VkDeviceMemory, vkFreeMemory> memory_;
  DeviceObject<VkImage, vkDestroyImage> image_;
  DeviceObject<VkImageView, vkDestroyImageView> view_;
};

// The drawing core, the same on either set-up: a render pass over the view,
// one pipeline, the renderer's commands, and a buffer the device copies the
// image into for the CPU to read.
class Renderer final : public VulkanRenderer {
 public:
  // `own` is the renderer's own device, or null on the library's.
  Renderer(const LunvarisVulkanImage& handle, std::unique_ptr<OwnDevice> own, const Surface& surface)
      : own_(std::move(own)),
        surface_(surface),
        format_(handle.format),
        extent_(handle.extent),
        readBuffer_(surface.queue, readBytes(), VK_BUFFER_USAGE_TRANSFER_DST_BIT),
        commands_(surface.queue) {}

  // To be called once, before draw() or copy(). The read buffer and the commands were made in the
  // constructor, which cannot return a failure, so their stored errors are looked at first. The
  // render pass precedes the pipeline because the pipeline is made against it.
  bool setUp(std::string& error) {
    for (const std::string* failure : {&readBuffer_.error(), &commands_.error()}) {
      if (!failure->empty()) {
        error = *failure;
        return false;
      }
    }
    if (!setUpRenderPass(error) || !setUpPipeline(error)) return false;
    // The image is in the general layout for good from here: the library's is
    // there already, one of the renderer's own starts undefined.
    return submit(
        [this](VkCommandBuffer commands) {
          // There is no earlier work of this renderer to wait for, hence the top of the pipe with
          // no access. The second half covers both later uses, drawing and copying. A transition
          // from the undefined layout allows the device to drop the pixels, so on the renderer's
          // own device the texture's earlier contents are not to be relied on after this.
          rendering::recordToGeneral(
              commands, surface_.image, surface_.layout, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, 0,
              VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT | VK_PIPELINE_STAGE_TRANSFER_BIT,
              VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_TRANSFER_READ_BIT);
        },
        error);
  }

  std::string deviceName() const override {
    VkPhysicalDeviceProperties properties{};
    vkGetPhysicalDeviceProperties(surface_.queue.physicalDevice, &properties);
    return std::string(properties.deviceName) + " (" + surface_.whose + ")";
  }

  // Replaces the whole picture: the pass clears the target to scene.clear and then draws the
  // triangle over it. The scene is read while the commands are recorded, so it need not outlive
  // the call.
  bool draw(const TriangleScene& scene, std::string& error) override {
    return submit(
        [&](VkCommandBuffer commands) {
          VkClearValue clear{};
          std::copy(std::begin(scene.clear), std::end(scene.clear), clear.color.float32);
          const VkRenderPassBeginInfo begin{.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO,
                                            .renderPass = renderPass_.get(),
                                            .framebuffer = framebuffer_.get(),
                                            .renderArea = {{0, 0}, {extent_.width, extent_.height}},
                                            .clearValueCount = 1,
                                            .pClearValues = &clear};
          vkCmdBeginRenderPass(commands, &begin, VK_SUBPASS_CONTENTS_INLINE);
          vkCmdBindPipeline(commands, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_.get());
          // Stages, offset and size match the range declared in setUpPipeline(). Only the part of
          // the scene before `clear` is sent; the clear colour has already gone into the pass.
          vkCmdPushConstants(commands, pipelineLayout_.get(), kSceneStages, 0, kSceneBytes, &scene);
          // Three vertices with no vertex buffer bound: the corners travel in the push constants.
          vkCmdDraw(commands, 3, 1, 0, 0);
          vkCmdEndRenderPass(commands);
          // The drawing reaches the CPU. On the library's queue the library
          // sees to that too; on one of the renderer's own only this does.
          rendering::recordToGeneral(commands, surface_.image, VK_IMAGE_LAYOUT_GENERAL,
                                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                     VK_ACCESS_HOST_READ_BIT);
        },
        error);
  }

  // Reads the image as it stands, with no drawing of its own, and replaces `texels` with width *
  // height * 4 bytes in the image format's channel order. On failure `texels` is left untouched.
  bool copy(std::vector<std::uint8_t>& texels, std::string& error) override {
    const bool copied = submit(
        [this](VkCommandBuffer commands) {
          // The CPU's writes are visible to work submitted after them; the
          // barrier orders the copy after earlier drawing.
          rendering::recordToGeneral(commands, surface_.image, VK_IMAGE_LAYOUT_GENERAL,
                                     VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT,
                                     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                     VK_ACCESS_TRANSFER_READ_BIT);
          // Buffer row length and height are left at zero, which means tightly packed, so the rows
          // in the read buffer carry no padding whatever the image's row pitch is.
          const VkBufferImageCopy region{.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                         .imageExtent = extent_};
          vkCmdCopyImageToBuffer(commands, surface_.image, VK_IMAGE_LAYOUT_GENERAL, readBuffer_.get(), 1,
                                 &region);
          // Makes the copied bytes available to the CPU; waiting for the submission alone would
          // not do that.
          rendering::recordMemoryBarrier(commands, VK_PIPELINE_STAGE_TRANSFER_BIT,
                                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_HOST_BIT,
                                         VK_ACCESS_HOST_READ_BIT);
        },
        error);
    if (!copied) return false;
    // Read only after submit() has returned, when the device has finished writing the buffer.
    const auto* bytes = static_cast<const std::uint8_t*>(readBuffer_.mapping());
    texels.assign(bytes, bytes + readBytes());
    return true;
  }

 private:
  static constexpr VkShaderStageFlags kSceneStages =
      VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // Everything ahead of `clear`: 24 bytes of corners, 8 of padding and 16 of colour, 48 in all,
  // well within the 128 that Vulkan guarantees for push constants. The padding puts the colour at
  // offset 32, a multiple of 16 as std430 wants for a four-float vector. A field moved in
  // TriangleScene changes this size and the shaders' view of it.
  static constexpr std::uint32_t kSceneBytes = offsetof(TriangleScene, clear);

  // Four bytes per texel, without padding: 640 x 480 gives 1,228,800. The width is widened first
  // so that the product is computed in 64 bits. The constructor calls this to size readBuffer_.
  VkDeviceSize readBytes() const { return VkDeviceSize{extent_.width} * extent_.height * 4; }
  VkDevice device() const { return surface_.queue.device; }

  // The pass clears the view and draws into it, in the general layout throughout.
  bool setUpRenderPass(std::string& error) {
    // Clearing on load makes each draw independent of the last, and storing keeps the result for
    // the copy and the CPU. The initial layout is a promise that the image is already in the
    // general layout, which the transition submitted at the end of setUp() keeps.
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
    // No subpass dependencies are listed: the pass changes no layout, and draw() and copy() record
    // their own barriers for what follows it.
    const VkRenderPassCreateInfo passInfo{.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO,
                                          .attachmentCount = 1,
                                          .pAttachments = &attachment,
                                          .subpassCount = 1,
                                          .pSubpasses = &subpass};
    if (!succeeded(renderPass_.make(vkCreateRenderPass, device(), &passInfo), "vkCreateRenderPass", error)) {
      return false;
    }
    const VkImageView view = surface_.view;
    // Ties the pass to this one view at its full size, so draw() can use the same framebuffer each
    // time.
    const VkFramebufferCreateInfo framebufferInfo{.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO,
                                                  .renderPass = renderPass_.get(),
                                                  .attachmentCount = 1,
                                                  .pAttachments = &view,
                                                  .width = extent_.width,
                                                  .height = extent_.height,
                                                  .layers = 1};
    return succeeded(framebuffer_.make(vkCreateFramebuffer, device(), &framebufferInfo),
                     "vkCreateFramebuffer", error);
  }

  // Builds the one pipeline from the two embedded shaders. Size, format and state are fixed in it,
  // with nothing dynamic, so a target of another size needs another Renderer.
  bool setUpPipeline(std::string& error) {
    const VkDevice device = this->device();
    // draw() pushes with these same stages and this same size; the two places have to change
    // together.
    const VkPushConstantRange scene{kSceneStages, 0, kSceneBytes};
    const VkPipelineLayoutCreateInfo layoutInfo{.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO,
                                                .pushConstantRangeCount = 1,
                                                .pPushConstantRanges = &scene};
    if (!succeeded(pipelineLayout_.make(vkCreatePipelineLayout, device, &layoutInfo),
                   "vkCreatePipelineLayout", error)) {
      return false;
    }
    // Needed only until the pipeline is made.
    using ShaderModule = DeviceObject<VkShaderModule, vkDestroyShaderModule>;
    ShaderModule vertex;
    ShaderModule fragment;
    // `code` binds to the array itself, not to a pointer, so sizeof gives the length of the whole
    // shader in bytes, which is the unit codeSize expects.
    const auto makeShader = [&](ShaderModule& module, const auto& code) {
      const VkShaderModuleCreateInfo info{
          .sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, .codeSize = sizeof code, .pCode = code};
      return succeeded(module.make(vkCreateShaderModule, device, &info), "vkCreateShaderModule", error);
    };
    if (!makeShader(vertex, kTriangleVertexShader) || !makeShader(fragment, kTriangleFragmentShader))
      return false;
    const VkPipelineShaderStageCreateInfo stages[] = {
        {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
         .stage = VK_SHADER_STAGE_VERTEX_BIT,
         .module = vertex.get(),
         .pName = "main"},
        {.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO,
         .stage = VK_SHADER_STAGE_FRAGMENT_BIT,
         .module = fragment.get(),
         .pName = "main"},
    };
    // Deliberately empty, with no bindings or attributes, to go with a draw that has no vertex
    // buffer.
    const VkPipelineVertexInputStateCreateInfo vertexInput{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO};
    const VkPipelineInputAssemblyStateCreateInfo assembly{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO,
        .topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST};
    // A positive height keeps y pointing down, as TriangleScene::coverage() assumes: on a target
    // 480 high, a corner at y -0.8 lands at (-0.8 + 1) * 0.5 * 480 = 48 rows from the top.
    const VkViewport viewport{
        0.0f, 0.0f, static_cast<float>(extent_.width), static_cast<float>(extent_.height), 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {extent_.width, extent_.height}};
    const VkPipelineViewportStateCreateInfo viewportState{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
        .viewportCount = 1,
        .pViewports = &viewport,
        .scissorCount = 1,
        .pScissors = &scissor};
    // With culling off the triangle is drawn whichever way its corners wind, so frontFace does not
    // affect the picture.
    const VkPipelineRasterizationStateCreateInfo rasterization{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO,
        .polygonMode = VK_POLYGON_MODE_FILL,
        .cullMode = VK_CULL_MODE_NONE,
        .frontFace = VK_FRONT_FACE_CLOCKWISE,
        .lineWidth = 1.0f};
    // Has to equal the sample count of the pass's attachment, and so that of the image.
    const VkPipelineMultisampleStateCreateInfo multisample{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO,
        .rasterizationSamples = VK_SAMPLE_COUNT_1_BIT};
    // Blending stays off through the zeroed blendEnable, so the triangle's colour replaces the
    // clear colour. The write mask has to be spelled out, because a zero mask would write no
    // channel.
    const VkPipelineColorBlendAttachmentState blendAttachment{
        .colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                          VK_COLOR_COMPONENT_A_BIT};
    const VkPipelineColorBlendStateCreateInfo blend{
        .sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO,
        .attachmentCount = 1,
        .pAttachments = &blendAttachment};
    // The omitted subpass index is 0, the only subpass of the pass.
    const VkGraphicsPipelineCreateInfo pipelineInfo{.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO,
                                                    .stageCount = 2,
                                                    .pStages = stages,
                                                    .pVertexInputState = &vertexInput,
                                                    .pInputAssemblyState = &assembly,
                                                    .pViewportState = &viewportState,
                                                    .pRasterizationState = &rasterization,
                                                    .pMultisampleState = &multisample,
                                                    .pColorBlendState = &blend,
                                                    .layout = pipelineLayout_.get(),
                                                    .renderPass = renderPass_.get()};
    return succeeded(pipeline_.make(vkCreateGraphicsPipelines, device, VK_NULL_HANDLE, 1, &pipelineInfo),
                     "vkCreateGraphicsPipelines", error);
  }

  // Records, submits under the queue's lock, and waits.
  bool submit(const std::function<void(VkCommandBuffer)>& record, std::string& error) {
    // The one way to the queue for setUp(), draw() and copy(); the text of a failure is kept by
    // commands_ and copied out here.
    if (commands_.run(record) == VK_SUCCESS) return true;
    error = commands_.error();
    return false;
  }

  // First, so that it goes last: the surface's device and image are its.
  const std::unique_ptr<OwnDevice> own_;
  // Moving own_ in the constructor moves the pointer and not the OwnDevice, so the handles in here
  // stay valid.
  const Surface surface_;
  const VkFormat format_;
  // Must stay ahead of readBuffer_: members are initialised in the order of declaration, and the
  // buffer's size is computed from this extent.
  const VkExtent3D extent_;
  DeviceObject<VkRenderPass, vkDestroyRenderPass> renderPass_;
  DeviceObject<VkFramebuffer, vkDestroyFramebuffer> framebuffer_;
  DeviceObject<VkPipelineLayout, vkDestroyPipelineLayout> pipelineLayout_;
  DeviceObject<VkPipeline, vkDestroyPipeline> pipeline_;
  rendering::HostBuffer readBuffer_;
  // Last, so that it goes first: it waits for the queue before the rest go.
  rendering::Commands commands_;
};

}  // namespace

// Returns a renderer that is ready to draw, or null with the reason in `error`. The address is
// that of an MTLTexture, passed as an integer. The texture has to outlive the renderer, which
// works on the texture's own image or on its host memory.
std::unique_ptr<VulkanRenderer> VulkanRenderer::make(std::int64_t textureAddress, Device device,
                                                     std::string& error) {
  const LunvarisVulkanImage* handle = MTLTextureGetVulkanImage(
      reinterpret_cast<const MTLTexture*>(static_cast<std::intptr_t>(textureAddress)));
  if (handle == nullptr) {
    error = "the texture has no Vulkan image: the platform chose its software device";
    return nullptr;
  }
  // Tested before any other field of the handle is read.
  if (handle->version < 1) {
    error = "the image handle is of an unknown version";
    return nullptr;
  }
  // Stays null for the shared device, where the Renderer has no device of its own to keep alive.
  std::unique_ptr<OwnDevice> own;
  Surface surface;
  if (device == Device::Shared) {
    surface = onTheLibrarysDevice(*handle);
  } else {
    // In copy mode the image's memory is the device's own: there is no host
    // memory to import (the texture is a GPU's that renders only into its own).
    if (rendering::inCopyMode(*handle)) {
      error = "the texture is in copy mode: no host memory for a device of the renderer's own to import";
      return nullptr;
    }
    own = std::make_unique<OwnDevice>(*handle);
    // On failure the half-made device is released as `own` goes out of scope. surface() may be
    // called only past this point.
    if (!own->make(error)) return nullptr;
    surface = own->surface();
  }
  auto renderer = std::make_unique<Renderer>(*handle, std::move(own), surface);
  // If setUp() fails, the renderer is destroyed on return, and its own device, where it has one,
  // goes with it.
  return renderer->setUp(error) ? std::move(renderer) : nullptr;
}
