// A full update against a re-run of the same image with --only-changed, on a
// device that answers each transfer after 1 ms (one full-speed frame).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/sim_stack.h"
#include "tools/romwrite-cli/cli.h"

namespace {

std::string sampleImage() {
    std::vector<uint8_t> image(6000);
    for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 31 + 7);
    image[0] = 0xB2;
    const std::string path = "/tmp/bench_cli_" + std::to_string(::getpid()) + ".iic";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    return path;
}

double runOnce(test::SimStack& stack, const std::string& image, bool onlyChanged) {
    cli::Options options;
    options.image = image;
    options.quiet = true;
    options.onlyChanged = onlyChanged;
    FILE* null = std::fopen("/dev/null", "w");
    cli::Output output(null, stderr, {});
    cli::Context context(output);
    context.listDevices = [&] { return stack.driver().listDevices(0x0DA8, 0x0001); };
    const auto start = std::chrono::steady_clock::now();
    const int code = cli::run(options, context);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fclose(null);
    if (code != cli::EXIT_DONE) std::fprintf(stderr, "bench_cli: update ended with %d\n", code);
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
        full = runOnce(stack, image, false);
        rerun = runOnce(stack, image, true);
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
