/*
 * Redraws a progress line on stderr from a background thread, about every 200 ms, until stop() or
 * the destructor ends it.
 */
#include "check/progress_bar.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace veltrano::tools {

namespace {

constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(200);

}  // namespace

ProgressBar::ProgressBar(std::function<State()> describe) : describe_(std::move(describe)) {
    // Without a terminal no thread starts, so describe_ is never called.
    if (isatty(STDERR_FILENO)) thread_ = std::thread([this] { run(); });
}

ProgressBar::~ProgressBar() { stop(); }

void ProgressBar::stop() {
    {
        // Set under the lock, or the wake-up could fall between run()'s test and its wait and be
        // lost.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void ProgressBar::run() {
    // Held during describe_() too, so a callback must not call stop().
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_; })) draw(describe_());
    // Wipe the line, so that what follows starts on a clean one.
    if (drawn_) std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

void ProgressBar::draw(const State& state) {
    // 0.5 fills 15 of 30; the clamp keeps the dot count from going negative.
    const int filled = static_cast<int>(std::clamp(state.fraction, 0.0, 1.0) * kBarWidth);
    std::string line = "\r[" + std::string(static_cast<std::size_t>(filled), '#') +
                       std::string(static_cast<std::size_t>(kBarWidth - filled), '.') + "] " + state.text +
                       "\033[K";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = true;
}

}  // namespace veltrano::tools
