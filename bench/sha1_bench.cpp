// Throughput of our SHA-1 against OpenSSL's on 1 MiB buffers, measured in one
// run so that both see the same machine load. Prints MB/s for each and the
// ratio ours/OpenSSL; the best of several rounds damps noise from other work.

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/sha1.h"
#include "support/sha1_impl.h"
#include "testsupport/fixtures/download_content.h"

namespace {

constexpr size_t kBufferSize = 1 << 20;
constexpr double kRoundSeconds = 0.5;
constexpr int kRounds = 7;

using Clock = std::chrono::steady_clock;

// Best throughput in MB/s (10^6 bytes) over kRounds rounds of about kRoundSeconds.
double bestMegabytesPerSecond(const std::function<void()>& hashOnce) {
    hashOnce();  // warm caches and the one-time dispatch
    double best = 0;
    for (int round = 0; round < kRounds; ++round) {
        size_t count = 0;
        const auto start = Clock::now();
        std::chrono::duration<double> elapsed{};
        do {
            for (int i = 0; i < 8; ++i) hashOnce();
            count += 8;
            elapsed = Clock::now() - start;
        } while (elapsed.count() < kRoundSeconds);
        const double rate = static_cast<double>(count * kBufferSize) / elapsed.count() / 1e6;
        if (rate > best) best = rate;
    }
    return best;
}

}  // namespace

int main() {
    const std::string bytes = veltrano::test::pseudoRandomBytes(kBufferSize);
    const std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    const auto length = static_cast<int32_t>(buffer.size());

    uint8_t ours[20];
    unsigned char theirs[EVP_MAX_MD_SIZE];
    unsigned int theirsLength = 0;
    // Keeps the results observable so the calls cannot be optimised away.
    volatile uint8_t sink = 0;

    veltrano::sha1Digest(buffer.data(), length, ours);
    if (EVP_Digest(buffer.data(), buffer.size(), theirs, &theirsLength, EVP_sha1(), nullptr) != 1 ||
        theirsLength != 20 || std::memcmp(ours, theirs, 20) != 0) {
        std::fprintf(stderr, "sha1_bench: digests differ from OpenSSL's\n");
        return 1;
    }

    const double oursRate = bestMegabytesPerSecond([&] {
        veltrano::sha1Digest(buffer.data(), length, ours);
        sink = sink ^ ours[0];
    });
    const double opensslRate = bestMegabytesPerSecond([&] {
        EVP_Digest(buffer.data(), buffer.size(), theirs, &theirsLength, EVP_sha1(), nullptr);
        sink = sink ^ theirs[0];
    });
    const double portableRate = bestMegabytesPerSecond([&] {
        veltrano::detail::sha1Portable(buffer.data(), length, ours);
        sink = sink ^ ours[0];
    });

    std::printf("sha1 on %zu-byte buffers, best of %d rounds of %.1f s\n", kBufferSize, kRounds,
                kRoundSeconds);
    std::printf("  SHA extensions:   %s\n",
                veltrano::detail::sha1HardwareAvailable() ? "used" : "not available");
    std::printf("  ours (sha1Digest): %8.1f MB/s\n", oursRate);
    std::printf("  OpenSSL EVP_sha1:  %8.1f MB/s\n", opensslRate);
    std::printf("  ours portable:     %8.1f MB/s\n", portableRate);
    std::printf("  ratio ours/OpenSSL: %.3f\n", oursRate / opensslRate);
    return 0;
}
