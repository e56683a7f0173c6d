// The launcher program with a brand file that cannot be read.
#include "launcher/embedded.h"

namespace vorn::launcher::testing {
const FileTree& badBrandFiles();
}

const vorn::launcher::FileTree& programFiles() {
  return vorn::launcher::testing::badBrandFiles();
}
