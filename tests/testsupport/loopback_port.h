#pragma once

#include <cstdint>

namespace veltrano::test {

// A port on 127.0.0.1 that was free a moment ago and that nothing listens on:
// connections to it are refused.
uint16_t unusedLoopbackPort();

// True when something accepts connections on 127.0.0.1:port.
bool acceptsOnLoopback(int port);

}  // namespace veltrano::test
