/*
 * Hands the launcher's embedded file tree to callers outside its namespace.
 */
#include "launcher/embedded.h"

const vorn::launcher::FileTree& programFiles() {
  return vorn::launcher::embeddedFiles();
}
