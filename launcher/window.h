// Small touches to the launcher's window once it exists.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/context.h"

namespace vorn::launcher {

// Calls `attempt` up to `attempts` times, `pause` apart, until it succeeds;
// false when every attempt failed or `ctx` ended first. The pauses wake when
// `ctx` ends.
bool retryUntil(const Context& ctx, int attempts, std::chrono::milliseconds pause,
                const std::function<bool()>& attempt);

// Rounded corners and a dark border for the frameless window, found by its
// title; gives up silently after about five seconds, or when `ctx` ends.
// Does nothing on systems that draw their own window frames.
void polishWindow(const Context& ctx, const std::string& title);

}  // namespace vorn::launcher
