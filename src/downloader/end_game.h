#pragma once

#include <cstdint>
#include <vector>

namespace veltrano {

// What an idle connection does once no block is left to ask for while other
// connections still bring theirs: the end of a download.
//
// A connection that hit a retransmission time-out, or that its server serves
// slowly, would otherwise bring the last blocks of its span alone while the
// others sit idle. So an idle connection takes over the blocks of a running
// span that its connection has not begun (the span is split: the running
// request ends where its new last block does), and once no span has such
// blocks, asks a second time for the rest of a block that a late connection
// is still receiving (from the byte it has reached: the bytes it has begin
// the second copy); the copy that verifies first is written, the other dropped.
// Either move is made only when the idle connection is expected to bring the
// bytes sooner than the running one, so a download whose connections keep
// pace is not touched, and a block is asked for at most twice.

// A running request, as the end game sees it.
struct EndGameSpan {
    // The request runs (false: the entry is ignored).
    bool running = false;
    // The block being received and the request's last block.
    int32_t block = 0;
    int32_t last = 0;
    // Bytes of `block` not received yet.
    int64_t blockBytesLeft = 0;
    // The block being received is received whole (not in pieces), so a second
    // copy can be judged and dropped whole.
    bool wholeBlock = true;
    // The block being received is also asked for by another connection.
    bool twinned = false;
    // Body bytes of this request received, and seconds since its first byte
    // (0 before it); seconds since the request was made.
    int64_t received = 0;
    double secondsSinceFirstByte = 0;
    double secondsSinceRequest = 0;
    // Seconds since the request's last body byte (0 before its first).
    double secondsSinceLastByte = 0;
    // What the connection's previous request measured; 0 when unknown.
    double bytesPerSecond = 0;
    double roundTripSeconds = 0;
};

// The idle connection that looks for work.
struct EndGameIdle {
    double bytesPerSecond = 0;
    double roundTripSeconds = 0;
};

struct EndGameMove {
    enum class Kind {
        None,
        Split,      // the idle connection asks for blocks `first` to the victim's last
        Duplicate,  // the idle connection asks for the rest of block `first` as well
    };
    Kind kind = Kind::None;
    int32_t victim = -1;
    int32_t first = -1;
};

// Seconds the running request needs before its byte `bytesAhead` bytes from
// now arrives. A request too young to have a pace of its own (one whose
// first answer came late, say) is taken to go at `otherPace`, another
// connection's to the same server (0: unknown); 0 when nothing says it is late.
double secondsToReceive(const EndGameSpan& span, int64_t bytesAhead, double otherPace = 0);

// The move an idle connection makes, given every connection's request (an
// index into `spans` names the victim), the block size and how many
// connections are idle (this one included). A split takes the later blocks
// a span has not begun, as many as the idle connections can share while the
// running request keeps its part; a second copy is asked for only once no
// span can be split, and only of a block received whole.
EndGameMove planEndGame(const std::vector<EndGameSpan>& spans, const EndGameIdle& idle, int32_t blockSize,
                        int32_t idleConnections);

}  // namespace veltrano
