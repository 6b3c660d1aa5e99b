// A build without libarchive (the Windows one): tar.gz core archives cannot be read. The Windows
// releases are zip archives, which every build reads.
#include "coremgr/core_unpacker.h"

namespace orvane::coremgr {

Result<std::vector<std::filesystem::path>> unpack_tar_gz(const std::filesystem::path&, CoreUnpacker&) {
  return fail("此版本无法解压 tar.gz 格式的核心安装包（只支持 zip），请手动下载 sing-box 并用“选择已有文件…”导入");
}

}  // namespace orvane::coremgr
