// The signed material of a Doorstop loader for the loader tests: the plugin
// family with its loader declaration, and the loader's own archive layout.
#pragma once

#include <string>

namespace qb::modmanager::executor::families::loader::testutil {

// The LOADER_PLUGIN_V1 document whose loader archive has loaderSHA256.
inline std::string loaderFamily(const std::string& loaderSHA256 = std::string(64, 'b')) {
  return R"({"family":"LOADER_PLUGIN_V1","strip_prefix":null,)"
         R"("mappings":[{"source":"plugins","target":{"root":"INSTALL","relative":"BepInEx/plugins"}}],)"
         R"("allowed_extensions":[".dll"],"runtime_variant":null,)"
         R"("loader":{"family":"bepinex","version":"5.4.22","sha256":")" +
         loaderSHA256 +
         R"(","artifact_ref":"bepinex-linux","engine":"MONO"},)"
         R"("driver":{"driver":"DOORSTOP_MONO_V1","linux_doorstop_abi":"UNIX_1_5","file":null,"format":null,"fields":[],)"
         R"("loader_library":{"root":"INSTALL","relative":"libdoorstop.so"},)"
         R"("target_assembly":{"root":"INSTALL","relative":"BepInEx/core/BepInEx.Preloader.dll"},)"
         R"("trusted_tool_id":null,"consumer_app_id":null}})";
}

// The DIRECTORY_PACKAGE_V1 layout of the loader's archive "pack" folder.
inline const std::string kLoaderLayout =
    R"({"family":"DIRECTORY_PACKAGE_V1","strip_prefix":null,)"
    R"("mappings":[{"source":"pack/libdoorstop.so","target":{"root":"INSTALL","relative":"libdoorstop.so"}},)"
    R"({"source":"pack/BepInEx/core","target":{"root":"INSTALL","relative":"BepInEx/core"}}],)"
    R"("allowed_extensions":[".so",".dll"],"runtime_variant":null,"loader":null,"driver":null})";

}  // namespace qb::modmanager::executor::families::loader::testutil
