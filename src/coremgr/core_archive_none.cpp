// A build without libarchive: downloaded cores cannot be unpacked.
#include "coremgr/core_archive.h"

namespace orvane::coremgr {

bool is_companion_file(const std::string& name) {
  return name.size() > 4 && (name.ends_with(".dll") || name.ends_with(".DLL"));
}

Result<std::vector<std::filesystem::path>> unpack_core(const std::filesystem::path&, const std::filesystem::path&,
                                                       const std::string&, const UnpackLimits&, const std::string&) {
  return fail("此版本无法解压核心安装包，请手动下载 sing-box 并用“选择已有文件…”导入");
}

}  // namespace orvane::coremgr
