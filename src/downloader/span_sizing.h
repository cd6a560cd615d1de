#pragma once

#include <cstdint>

namespace veltrano {

// How many consecutive blocks one ranged request asks for.
//
// Every request costs a round trip of silence before its first byte. A
// request long enough to take many round trips makes that cost small, so a
// connection's span grows with what the connection carries in a round trip.
// The span is capped so that the last blocks are still shared among all
// connections: a connection takes no more than its share of the blocks not
// yet received (those of running requests included), and no more than its
// share of the blocks not yet asked for among the connections that are idle.
// One request never asks for more than a bounded number of bytes. Before a
// connection has measured anything, it takes its share: the first requests
// divide the file among the connections. After them, once fewer blocks are
// left to ask for than there are connections, a request takes one.

// Round trips a request is sized to last.
inline constexpr int kRoundTripsPerSpan = 8;
// Most bytes one request asks for (at least one block).
inline constexpr int64_t kMostSpanBytes = 32 << 20;

struct SpanInputs {
    int32_t blockSize = 0;
    // Blocks not yet asked for, the ones this request may take included.
    int32_t pendingBlocks = 0;
    // Blocks not yet received: the pending ones and those that requests
    // already running will bring.
    int32_t outstandingBlocks = 0;
    // Connections the attempt may use, and those of them without a request
    // (this one included).
    int32_t connections = 1;
    int32_t idleConnections = 1;
    // Blocks from the first one on that the request may take in a row.
    int32_t run = 1;
    // Body bytes per second of this connection's last request; 0 when unknown.
    double bytesPerSecond = 0;
    // Seconds from this connection's last request to its first byte; 0 when unknown.
    double roundTripSeconds = 0;
};

// At least 1 and at most `run` blocks.
int32_t spanBlocks(const SpanInputs& inputs);

}  // namespace veltrano
