// Runs a program's message loop with a user's steps: each step runs from the
// loop once the one before it has returned, as separate user actions do.
// A program that is still running after the last step is stopped, and the
// run says so.
#pragma once

#include <QObject>
#include <QTimer>

#include <functional>
#include <memory>
#include <vector>

namespace test {

class UserSteps {
public:
    using Step = std::function<void()>;

    explicit UserSteps(std::vector<Step> steps) : d_steps(std::move(steps)) {}

    // Posts the first step; call before the loop runs.
    void start() {
        d_guard = std::make_unique<QObject>();
        post(0);
    }
    // Ends the steps still pending; call once the loop has returned.
    void stop() { d_guard.reset(); }

    size_t stepsRun() const { return d_stepsRun; }
    // False when the program was still running after the last step.
    bool endedByItself() const { return !d_stillRunning; }

    // Called when the loop outlives the steps: ask it to end.
    std::function<void()> terminate;
    // A step waits until this holds (the window is active), for a while.
    std::function<bool()> ready;

private:
    void post(size_t index) {
        QTimer::singleShot(0, d_guard.get(), [this, index] {
            if (index == d_steps.size()) {
                d_stillRunning = true;
                if (terminate) terminate();
                return;
            }
            // The window system's part of showing a window (activation,
            // focus) arrives through the loop; a user acts on what is shown.
            if (ready && !ready() && ++d_waits < 2000) {
                QTimer::singleShot(1, d_guard.get(), [this, index] { post(index); });
                return;
            }
            d_steps[index]();
            ++d_stepsRun;
            post(index + 1);
        });
    }

    std::vector<Step> d_steps;
    std::unique_ptr<QObject> d_guard;
    size_t d_stepsRun = 0;
    int d_waits = 0;
    bool d_stillRunning = false;
};

}  // namespace test
