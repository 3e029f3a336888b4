// A full update against a re-run of the same image with --only-changed, on a
// device that answers each transfer after 1 ms (one full-speed frame).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/cli_context.h"
#include "tests/support/sim_stack.h"
#include "tools/romwrite-cli/cli.h"

namespace {

std::string sampleImage() {
    std::vector<uint8_t> image(6000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
    // The format byte, and a header naming the oscilloscope itself: an image
    // naming another device is refused before anything is written.
    const uint8_t header[] = {0xB2, 0xA8, 0x0D, 0x01, 0x00};
    std::copy(std::begin(header), std::end(header), image.begin());
    const std::string path = "/tmp/bench_cli_" + std::to_string(::getpid()) + ".iic";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return path;
}

// The run's time; `code` says how it ended.
double runOnce(test::SimStack& stack, const std::string& image, bool onlyChanged, int& code) {
    cli::Options options;
    options.image = image;
    options.quiet = true;
    options.onlyChanged = onlyChanged;
    FILE* null = std::fopen("/dev/null", "w");
    cli::Output output(null, stderr, {});
    test::CliContext context(output, &stack.driver());
    const auto start = std::chrono::steady_clock::now();
    code = cli::run(options, context);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(null);
    return seconds;
}

void BM_OnlyChangedAgainstFullUpdate(benchmark::State& state) {
    const std::string image = sampleImage();
    double full = 0, rerun = 0;
    for (auto _ : state) {
        test::SimStack stack;
        sim::Faults faults;
        faults.latency = std::chrono::milliseconds(1);
        stack.scope().setFaults(faults);
        int fullCode = 0, rerunCode = 0;
        full = runOnce(stack, image, false, fullCode);
        rerun = runOnce(stack, image, true, rerunCode);
        // a failed update is no figure
        if (fullCode != cli::EXIT_DONE || rerunCode != cli::EXIT_DONE) {
            state.SkipWithError(("an update ended with exit code " +
                                 std::to_string(fullCode != cli::EXIT_DONE ? fullCode : rerunCode))
                                    .c_str());
            break;
        }
        state.SetIterationTime(full + rerun);
    }
    ::unlink(image.c_str());
    state.counters["full_update_s"] = full;
    state.counters["only_changed_s"] = rerun;
    state.counters["speedup"] = rerun > 0 ? full / rerun : 0;  // target: at least 10
}
BENCHMARK(BM_OnlyChangedAgainstFullUpdate)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
