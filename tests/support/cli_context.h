// romwrite-cli's surroundings as its tests and benchmarks give them: an
// in-process driver (a simulated stack's), and a journal, a sleep lock and
// Ctrl-C only where a test asks for them.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "tools/romwrite-cli/context.h"

namespace test {

class CliContext final : public cli::Context {
public:
    // `driver` null: no oscilloscope at all.
    CliContext(cli::Output& output, windrvr::Driver* driver) : d_output(output), d_driver(driver) {}
    ~CliContext() override;

    // What a test gives the run.
    const std::atomic<bool>* ctrlC = nullptr;  // set: the user has asked to stop
    Journal journalKept;                       // disabled: none is kept
    std::string noJournal;
    std::function<std::unique_ptr<logind::Inhibitor>()> lock;  // unset: none is asked for
    std::string program;                       // for --all's children
    unsigned cpus = 1;

    cli::Output& output() override { return d_output; }
    cli::StopSignals& stopSignals() override { return d_stops; }
    bool interrupted() override;
    const Journal& journal() override { return journalKept; }
    std::string whyNoJournal() override { return noJournal; }
    std::unique_ptr<logind::Inhibitor> sleepLock() override { return lock ? lock() : nullptr; }
    void connect() override;
    std::vector<windrvr::ScannedDevice> listDevices() override;
    std::optional<windrvr::ScannedDevice> deviceAt(const std::string& location) override;
    void selectDevice(const std::string& location) override;
    void observeTransfers(windrvr::TransferObserver observer) override;
    void awaitChange(cli::Clock::time_point deadline) override;
    std::string self() override { return program; }
    unsigned processors() override { return cpus; }

private:
    cli::Output& d_output;
    windrvr::Driver* d_driver;
    cli::StopSignals d_stops;
};

}  // namespace test
