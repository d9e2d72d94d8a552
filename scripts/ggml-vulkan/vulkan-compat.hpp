// The names of VK_EXT_layer_settings (Vulkan headers 1.3.261) that ggml-vulkan
// 1.9.1 uses without checking for them, for Debian 12's Vulkan headers
// (1.3.239), which predate the extension. ggml puts them to use only when the
// Khronos validation layer is installed; the values are the registry's. With
// headers that have the extension this adds nothing.
//
// Read before ggml-vulkan.cpp, so before vulkan.hpp, whose dispatch set-up
// that file chooses: the C++ names are plain records of the C layout here.
#pragma once

#include <vulkan/vulkan_core.h>

#if !defined(VK_EXT_layer_settings)

#include <cstdint>
#include <vector>

#define VK_EXT_layer_settings 1
#define VK_EXT_LAYER_SETTINGS_EXTENSION_NAME "VK_EXT_layer_settings"
#define VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT ((VkStructureType)1000496000)

namespace vk {

enum class LayerSettingTypeEXT : std::int32_t {
  eBool32 = 0,
  eInt32 = 1,
  eInt64 = 2,
  eUint32 = 3,
  eUint64 = 4,
  eFloat32 = 5,
  eFloat64 = 6,
  eString = 7,
};

struct LayerSettingEXT {
  const char* pLayerName;
  const char* pSettingName;
  LayerSettingTypeEXT type;
  std::uint32_t valueCount;
  const void* pValues;
};

struct LayerSettingsCreateInfoEXT {
  explicit LayerSettingsCreateInfoEXT(const std::vector<LayerSettingEXT>& settings)
      : settingCount(static_cast<std::uint32_t>(settings.size())), pSettings(settings.data()) {}

  VkStructureType sType = VK_STRUCTURE_TYPE_LAYER_SETTINGS_CREATE_INFO_EXT;
  const void* pNext = nullptr;
  std::uint32_t settingCount;
  const LayerSettingEXT* pSettings;
};

}  // namespace vk

#endif
