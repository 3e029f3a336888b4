// A whole update through the window against the same writes without it,
// with a device that answers each transfer after 1 ms (a full-speed USB
// frame); and the cost of one repaint of the window.
//
// Each benchmark reports `floor_ratio`: its time against its floor. The
// floor of an update is the device's own time, 7168 transfers of 1 ms; the
// floor of a Refresh is the repaint of a bare window of the same size.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "platform/vcl/dialog_seam.h"
#include "tests/support/device_rig.h"
#include "tools/romwrite/UnitMainForm.h"
#include "tools/common/firmware_image.h"

namespace {

constexpr auto LATENCY = std::chrono::microseconds(1000);
constexpr double UPDATE_FLOOR_S = IMAGE_WRITTEN_SIZE * 1e-3;

// Dialogs dismissed at once; the benchmark shows none but the reminder.
class Dismiss : public vcl::DialogSeam {
    void showMessage(TForm*, const AnsiString&, const AnsiString&) override {}
    void messageBox(TForm*, const AnsiString&, const AnsiString&) override {}
    void showError(TForm*, const AnsiString&, const AnsiString&) override {}
    bool openFile(const vcl::OpenFileRequest&, AnsiString&) override { return false; }
};

struct Stack {
    Dismiss dialogs;
    test::DeviceRig device;
    std::string image;

    Stack() {
        vcl::setDialogSeam(&dialogs);
        image = (std::filesystem::temp_directory_path() / "bench_window.iic").string();
        std::vector<char> bytes(IMAGE_WRITTEN_SIZE, 0x11);
        bytes[0] = static_cast<char>(IMAGE_FIRST_BYTE);
        std::ofstream(image, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        Application->Initialize();
        Application->CreateForm(&FormMain);
        FormMain->Show();  // activation opens the device
        QApplication::processEvents();
        device.setLatency(LATENCY);
    }
};

Stack& stack() {
    static Stack s;
    return s;
}

// The same 7168 writes, bare and through the window, taken in turn within
// each iteration so that a busy machine weighs on both alike.
void BM_Update(benchmark::State& state) {
    Stack& s = stack();
    FirmwareImage image;
    if (loadFirmwareImage(s.image.c_str(), image) != ImageCheck::ok) state.SkipWithError("no image");
    double bare = 0;
    double window = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        for (uint16_t address = 0; address < IMAGE_WRITTEN_SIZE; ++address)
            if (!g_usb.writeEeprom(&image.buffer[address], address, 1, 500)) state.SkipWithError("write failed");
        auto end = std::chrono::steady_clock::now();
        bare += std::chrono::duration<double>(end - start).count();
        start = end;
        if (!updateFirmware(s.image.c_str())) state.SkipWithError("update failed");
        end = std::chrono::steady_clock::now();
        window += std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["bare_s"] = bare / n;
    state.counters["window_s"] = window / n;
    state.counters["bare_floor_ratio"] = bare / n / UPDATE_FLOOR_S;
    state.counters["floor_ratio"] = window / n / UPDATE_FLOOR_S;
    // The window may add at most 5 % to the same writes.
    state.counters["vs_without_window"] = window / bare;
    state.counters["limit"] = 1.05;
}

// One Refresh of the main window as the update makes it; its floor is the
// repaint of a bare window of the same size, measured first in the same run.
// The time is taken around the Refresh alone.
void BM_Refresh(benchmark::State& state) {
    stack();
    QWidget bare;
    bare.setFixedSize(FormMain->widget()->size());
    bare.show();
    QApplication::processEvents();
    constexpr int FLOOR_ROUNDS = 2000;
    const auto floorStart = std::chrono::steady_clock::now();
    for (int i = 0; i < FLOOR_ROUNDS; ++i) bare.repaint();
    const double floor =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floorStart).count() / FLOOR_ROUNDS;
    // 1: a progress step changed the window since the last Refresh, which
    // renders it anew; 0: nothing changed (the 70 writes between steps).
    const bool changed = state.range(0) == 1;
    double total = 0;
    int step = 0;
    for (auto _ : state) {
        if (changed) FormMain->ProgressBar->Position = ++step % 2 ? 40 : 41;
        const auto start = std::chrono::steady_clock::now();
        FormMain->Refresh();
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["floor_us"] = floor * 1e6;
    state.counters["floor_ratio"] = total / static_cast<double>(state.iterations()) / floor;
}

}  // namespace

// Time shown: the update through the window.
BENCHMARK(BM_Update)->Iterations(4)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Refresh)->ArgName("changed")->Arg(1)->Arg(0)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_usb.close();  // while the driver behind it is still there
    return 0;
}
