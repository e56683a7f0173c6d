// The launcher's own installation: first-run setup, self-update and
// uninstall. This build runs from wherever it lies and does none of them;
// the entry and the application object already call them at their places.
#pragma once

#include "launcher/brand.h"

namespace vorn::launcher {

class App;

// Installs the launcher for the current user and starts the installed copy;
// true when the process should end. Not part of this build: always false.
bool setupIfNeeded(const Brand& brand);

// The uninstall dialogue. Not part of this build: returns at once.
void runUninstall(const Brand& brand);

// Looks for a newer launcher build. Not part of this build: does nothing.
void selfUpdate(App& app);

}  // namespace vorn::launcher
