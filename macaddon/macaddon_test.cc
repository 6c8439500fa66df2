// The built addon read the way node reads it: loaded with lazy binding, its
// napi_* calls left for node to resolve, and its version symbol called.

#include <dlfcn.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(AddonLibrary, LoadsLazilyAndDeclaresNodeApiVersion8) {
  void* handle = dlopen(VARNEL_MAC_ADDON, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using Version = std::int32_t (*)();
  auto version = reinterpret_cast<Version>(dlsym(handle, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr) << dlerror();
  EXPECT_EQ(version(), 8);
  EXPECT_NE(dlsym(handle, "napi_register_module_v1"), nullptr);
  dlclose(handle);
}

// libnode is not linked in: outside node, binding every symbol at load fails
// on the napi_* calls.
TEST(AddonLibrary, LeavesNodeApiToTheLoadingNode) {
  void* handle = dlopen(VARNEL_MAC_ADDON, RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) dlclose(handle);
  ASSERT_EQ(handle, nullptr);
  EXPECT_NE(std::string(dlerror()).find("napi_"), std::string::npos);
}

}  // namespace
