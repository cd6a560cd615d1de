#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace veltrano::tools {

// A one-line progress display on a terminal, redrawn in place a few times a
// second from what `describe` returns (fraction done 0..1, and a text), and
// wiped when it stops. Shows nothing when standard error is not a terminal.
class ProgressBar {
public:
    struct State {
        double fraction = 0;
        std::string text;
    };

    explicit ProgressBar(std::function<State()> describe);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Ends the display and wipes its line; idempotent.
    void stop();

private:
    void run();
    void draw(const State& state);

    std::function<State()> describe_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    bool drawn_ = false;
    std::thread thread_;
};

}  // namespace veltrano::tools
