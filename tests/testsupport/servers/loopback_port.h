#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "testsupport/process/program.h"

namespace veltrano::test {

// A port on 127.0.0.1 that was free a moment ago and that nothing listens on:
// connections to it are refused.
uint16_t unusedLoopbackPort();

// True when something accepts connections on 127.0.0.1:port.
bool acceptsOnLoopback(int port);

// Starts a server that listens on a loopback port: `start(port, attempt)`
// runs it on a port that was free a moment ago; while it does not come up
// (the port was taken meanwhile), a few other ports are tried. Returns the
// program, or throws with `diagnostics(program, attempt)` of the last attempt.
std::unique_ptr<RunningProgram> startOnLoopbackPort(
    int& port, const std::function<std::unique_ptr<RunningProgram>(int port, int attempt)>& start,
    const std::function<std::string(const RunningProgram& program, int attempt)>& diagnostics);

}  // namespace veltrano::test
