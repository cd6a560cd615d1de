#include "support/sha1.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "support/sha1_impl.h"

// The x86 path is compiled with a per-function target attribute, so the rest of
// the program keeps the baseline instruction set and runs on any processor.
#if (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define VELTRANO_SHA1_X86 1
#include <cpuid.h>
#include <immintrin.h>
#else
#define VELTRANO_SHA1_X86 0
#endif

namespace veltrano {
namespace {

// Compresses `count` consecutive 64-byte blocks into `state`.
using CompressFn = void (*)(uint32_t state[5], const uint8_t* blocks, size_t count);

constexpr uint32_t kInitialState[5] = {0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u, 0xc3d2e1f0u};
constexpr uint32_t kRoundConstant[4] = {0x5a827999u, 0x6ed9eba1u, 0x8f1bbcdcu, 0xca62c1d6u};

constexpr uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

inline uint32_t loadBigEndian(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

// The round function of each group of twenty steps, in forms that need fewer
// operations than the textbook ones but give the same values.
template <int G>
inline uint32_t roundFunction(uint32_t b, uint32_t c, uint32_t d) {
    if constexpr (G == 0)
        return d ^ (b & (c ^ d));
    else if constexpr (G == 2)
        return (b & c) | (d & (b | c));
    else
        return b ^ c ^ d;
}

// One step; the caller rotates the roles of the five words instead of moving
// them, so the new `a` lands in `e` and `b` is rotated in place. The schedule
// lives in a 16-word ring: word t only needs words t-3, t-8, t-14 and t-16.
template <int G>
inline void step(uint32_t w[16], int t, uint32_t a, uint32_t& b, uint32_t c, uint32_t d, uint32_t& e) {
    uint32_t word = w[t & 15];
    if (t >= 16) {
        word = rotl(w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ word, 1);
        w[t & 15] = word;
    }
    e += rotl(a, 5) + roundFunction<G>(b, c, d) + kRoundConstant[G] + word;
    b = rotl(b, 30);
}

template <int G>
inline void twentySteps(uint32_t w[16], uint32_t& a, uint32_t& b, uint32_t& c, uint32_t& d, uint32_t& e) {
    for (int t = 20 * G; t < 20 * G + 20; t += 5) {
        step<G>(w, t, a, b, c, d, e);
        step<G>(w, t + 1, e, a, b, c, d);
        step<G>(w, t + 2, d, e, a, b, c);
        step<G>(w, t + 3, c, d, e, a, b);
        step<G>(w, t + 4, b, c, d, e, a);
    }
}

void compressPortable(uint32_t state[5], const uint8_t* blocks, size_t count) {
    for (; count != 0; --count, blocks += 64) {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = loadBigEndian(blocks + 4 * i);
        uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
        twentySteps<0>(w, a, b, c, d, e);
        twentySteps<1>(w, a, b, c, d, e);
        twentySteps<2>(w, a, b, c, d, e);
        twentySteps<3>(w, a, b, c, d, e);
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
    }
}

#if VELTRANO_SHA1_X86

#define VELTRANO_SHA1_TARGET __attribute__((target("sha,sse4.1,ssse3")))

// Four steps with the SHA extensions, schedule work for later groups overlapped
// with the rounds. msg[J % 4] holds words 4J..4J+3 when group J runs; the same
// register is then reused for group J + 4, which sha1msg1, a xor and sha1msg2
// build over the three following groups from groups J+1, J+2 and J+3.
template <int J>
VELTRANO_SHA1_TARGET __attribute__((always_inline)) inline void shaniGroup(__m128i& abcd, __m128i& e0,
                                                                           __m128i& e1, __m128i msg[4]) {
    // E for the next four steps is the rotated A of four steps back, which
    // sha1nexte derives from the ABCD saved before this group's rounds.
    __m128i& eNow = (J % 2 == 0) ? e0 : e1;
    __m128i& eNext = (J % 2 == 0) ? e1 : e0;
    if constexpr (J == 0)
        eNow = _mm_add_epi32(eNow, msg[0]);
    else
        eNow = _mm_sha1nexte_epu32(eNow, msg[J % 4]);
    eNext = abcd;
    abcd = _mm_sha1rnds4_epu32(abcd, eNow, J / 5);
    if constexpr (J >= 3 && J <= 18) msg[(J + 1) % 4] = _mm_sha1msg2_epu32(msg[(J + 1) % 4], msg[J % 4]);
    if constexpr (J >= 2 && J <= 17) msg[(J + 2) % 4] = _mm_xor_si128(msg[(J + 2) % 4], msg[J % 4]);
    if constexpr (J >= 1 && J <= 16) msg[(J + 3) % 4] = _mm_sha1msg1_epu32(msg[(J + 3) % 4], msg[J % 4]);
}

// State stays in registers across all blocks of one call.
VELTRANO_SHA1_TARGET void compressHardware(uint32_t state[5], const uint8_t* blocks, size_t count) {
    const __m128i byteSwap = _mm_set_epi64x(0x0001020304050607LL, 0x08090a0b0c0d0e0fLL);
    // sha1rnds4 wants A in the highest lane.
    __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0x1b);
    __m128i e0 = _mm_set_epi32(static_cast<int>(state[4]), 0, 0, 0);
    __m128i e1;
    for (; count != 0; --count, blocks += 64) {
        const __m128i abcdSaved = abcd;
        const __m128i eSaved = e0;
        // Spelled out: a loop here makes the compiler route the words through memory.
        const auto* words = reinterpret_cast<const __m128i*>(blocks);
        __m128i msg[4] = {
            _mm_shuffle_epi8(_mm_loadu_si128(words), byteSwap),
            _mm_shuffle_epi8(_mm_loadu_si128(words + 1), byteSwap),
            _mm_shuffle_epi8(_mm_loadu_si128(words + 2), byteSwap),
            _mm_shuffle_epi8(_mm_loadu_si128(words + 3), byteSwap),
        };
        shaniGroup<0>(abcd, e0, e1, msg);
        shaniGroup<1>(abcd, e0, e1, msg);
        shaniGroup<2>(abcd, e0, e1, msg);
        shaniGroup<3>(abcd, e0, e1, msg);
        shaniGroup<4>(abcd, e0, e1, msg);
        shaniGroup<5>(abcd, e0, e1, msg);
        shaniGroup<6>(abcd, e0, e1, msg);
        shaniGroup<7>(abcd, e0, e1, msg);
        shaniGroup<8>(abcd, e0, e1, msg);
        shaniGroup<9>(abcd, e0, e1, msg);
        shaniGroup<10>(abcd, e0, e1, msg);
        shaniGroup<11>(abcd, e0, e1, msg);
        shaniGroup<12>(abcd, e0, e1, msg);
        shaniGroup<13>(abcd, e0, e1, msg);
        shaniGroup<14>(abcd, e0, e1, msg);
        shaniGroup<15>(abcd, e0, e1, msg);
        shaniGroup<16>(abcd, e0, e1, msg);
        shaniGroup<17>(abcd, e0, e1, msg);
        shaniGroup<18>(abcd, e0, e1, msg);
        shaniGroup<19>(abcd, e0, e1, msg);
        // After the last group e0 holds the ABCD from before its rounds; the
        // final E is its rotated A plus the E this block started with.
        e0 = _mm_sha1nexte_epu32(e0, eSaved);
        abcd = _mm_add_epi32(abcd, abcdSaved);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), _mm_shuffle_epi32(abcd, 0x1b));
    state[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

bool cpuHasShaExtensions() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    const bool ssse3 = (ecx & (1u << 9)) != 0;
    const bool sse41 = (ecx & (1u << 19)) != 0;
    if (!ssse3 || !sse41) return false;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & (1u << 29)) != 0;
}

#endif  // VELTRANO_SHA1_X86

bool hardwareAvailable() {
#if VELTRANO_SHA1_X86
    static const bool available = cpuHasShaExtensions();
    return available;
#else
    return false;
#endif
}

CompressFn hardwareOrPortable() {
#if VELTRANO_SHA1_X86
    if (hardwareAvailable()) return compressHardware;
#endif
    return compressPortable;
}

// Pads the last bytes of an input (fewer than 64) whose whole length was
// `total` bytes, compresses them into `state` and writes the digest.
void finish(CompressFn compress, uint32_t state[5], const uint8_t* rest, size_t restLength, uint64_t total,
            uint8_t digest[20]) {
    // Padding: 0x80, zeros, then the bit count big-endian in the last 8 bytes;
    // a tail of 56 bytes or more leaves no room for the count, so two blocks.
    uint8_t tail[128] = {};
    if (restLength != 0) std::memcpy(tail, rest, restLength);
    tail[restLength] = 0x80;
    const size_t tailBlocks = restLength < 56 ? 1 : 2;
    const uint64_t bits = total * 8;
    for (int i = 0; i < 8; ++i) tail[tailBlocks * 64 - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    compress(state, tail, tailBlocks);

    for (int i = 0; i < 5; ++i) {
        digest[4 * i] = static_cast<uint8_t>(state[i] >> 24);
        digest[4 * i + 1] = static_cast<uint8_t>(state[i] >> 16);
        digest[4 * i + 2] = static_cast<uint8_t>(state[i] >> 8);
        digest[4 * i + 3] = static_cast<uint8_t>(state[i]);
    }
}

void digestWith(CompressFn compress, const void* data, int32_t length, uint8_t digest[20]) {
    uint32_t state[5];
    std::memcpy(state, kInitialState, sizeof state);

    const auto* bytes = static_cast<const uint8_t*>(data);
    const size_t total = length > 0 ? static_cast<size_t>(length) : 0;
    const size_t whole = total / 64;
    if (whole != 0) compress(state, bytes, whole);
    finish(compress, state, bytes + whole * 64, total % 64, total, digest);
}

// Picked once; later calls only read the pointer.
CompressFn chosenCompress() {
    static const CompressFn compress = hardwareOrPortable();
    return compress;
}

}  // namespace

namespace detail {

void sha1Portable(const void* data, int32_t length, uint8_t digest[20]) {
    digestWith(compressPortable, data, length, digest);
}

void sha1Hardware(const void* data, int32_t length, uint8_t digest[20]) {
    digestWith(hardwareOrPortable(), data, length, digest);
}

bool sha1HardwareAvailable() { return hardwareAvailable(); }

}  // namespace detail

void sha1Digest(const void* data, int32_t length, uint8_t digest[20]) {
    digestWith(chosenCompress(), data, length, digest);
}

Sha1Stream::Sha1Stream() { std::memcpy(state_, kInitialState, sizeof state_); }

void Sha1Stream::update(const void* data, size_t length) {
    const CompressFn compress = chosenCompress();
    const auto* bytes = static_cast<const uint8_t*>(data);
    total_ += length;
    if (pendingLength_ != 0) {
        const size_t take = std::min(length, 64 - pendingLength_);
        std::memcpy(pending_ + pendingLength_, bytes, take);
        pendingLength_ += take;
        bytes += take;
        length -= take;
        if (pendingLength_ < 64) return;
        compress(state_, pending_, 1);
        pendingLength_ = 0;
    }
    const size_t whole = length / 64;
    if (whole != 0) compress(state_, bytes, whole);
    pendingLength_ = length % 64;
    if (pendingLength_ != 0) std::memcpy(pending_, bytes + whole * 64, pendingLength_);
}

std::string Sha1Stream::finishHex() {
    uint8_t digest[20];
    finish(chosenCompress(), state_, pending_, pendingLength_, total_, digest);
    std::memcpy(state_, kInitialState, sizeof state_);
    pendingLength_ = 0;
    total_ = 0;
    char hex[41];
    digestToHex(digest, hex);
    return std::string(hex, 40);
}

void digestToHex(const uint8_t digest[20], char hex[41]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < 20; ++i) {
        hex[2 * i] = kDigits[digest[i] >> 4];
        hex[2 * i + 1] = kDigits[digest[i] & 0x0f];
    }
    hex[40] = '\0';
}

std::string sha1Hex(const void* data, int32_t length) {
    uint8_t digest[20];
    sha1Digest(data, length, digest);
    char hex[41];
    digestToHex(digest, hex);
    return std::string(hex, 40);
}

}  // namespace veltrano
