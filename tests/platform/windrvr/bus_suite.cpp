/*
 * A test suite shared by every bus, which takes its bus from the factory in its parameter. plug
 * builds simulated scopes, asks the factory for a bus over them and installs a driver on it, so a
 * test must call plug before any other helper. Registration, control, bulk and queued requests
 * then go through that driver, and the scopes' logs and EEPROMs show what reached the device.
 * TearDown drops the driver, the bus and the scopes; a test that loops over cases calls it itself
 * between them. runQueue, eepromWrites and expectTruth run a list of EEPROM writes and check that
 * the outcome, the per-request results and the EEPROM agree.
 */
#include "tests/platform/windrvr/bus_suite.h"

#include <chrono>
#include <set>
#include <span>

#include "kernel/usb_windriver.h"
#include "tests/support/sim_stack.h"

namespace test {

using windrvr::UsbSetup;

// Names each instantiation after its factory, so the bus shows in every test name.
std::string busName(const ::testing::TestParamInfo<BusFactory>& info) { return info.param.name; }

// The driver goes first because it was built over the bus, then the bus, then the scopes. Emptying
// the scopes also lets a later plug in the same test start from none.
void BusTest::TearDown() {
    d_driver.reset();
    d_bus.reset();
    d_scopes.clear();
}

void BusTest::plug(size_t count, uint16_t productId) {
    plug(std::vector<uint16_t>(count, productId));
}

// Appends to the scopes already held, then builds a new bus and driver over all of them. A second
// plug without TearDown keeps the earlier scopes.
void BusTest::plug(const std::vector<uint16_t>& productIds) {
    for (const uint16_t productId : productIds) d_scopes.push_back(makeScope(productId));
    d_bus = GetParam().make(d_scopes);
    ASSERT_NE(d_bus, nullptr);
    d_driver = std::make_unique<InstalledDriver>(d_bus);
}

// Clearing each log leaves only the test's own traffic in transfers(), without the reads made
// while registering.
uint32_t BusTest::registerFirst() {
    const uint32_t handle = registerOnlyDevice();
    for (auto& s : d_scopes) s->clearLog();  // enumeration by the bus is not ours to check
    return handle;
}

using windrvr::ControlRequest;
using windrvr::ControlResult;
using windrvr::UsbStatus;

// Runs the queue through the driver and collects each result with its index, in the order the
// callbacks deliver them. The stop function is passed on unchanged.
QueueRun runQueue(windrvr::Driver& driver, uint32_t handle, std::span<const ControlRequest> requests,
                  std::function<bool()> stop) {
    QueueRun run;
    const windrvr::QueueCallbacks callbacks{
        std::move(stop), [&](size_t i, const ControlResult& r) { run.results.emplace_back(i, r); }};
    run.outcome = driver.queueControl(handle, requests, callbacks);
    return run;
}

// Makes one 0xD1 write per byte, at consecutive addresses from first. Each setup announces 0x40,
// while each request carries a span over one element of bytes, so the vector must outlive the
// requests.
std::vector<ControlRequest> eepromWrites(uint16_t first, std::vector<uint8_t>& bytes,
                                         uint32_t timeoutMs) {
    std::vector<ControlRequest> out;
    for (size_t i = 0; i < bytes.size(); ++i)
        out.push_back({usb::makeSetup(0x40, 0xD1, static_cast<uint16_t>(first + i), 0, 0x40),
                       std::span<uint8_t>(&bytes[i], 1), timeoutMs});
    return out;
}

void expectTruth(const QueueRun& run, std::span<const ControlRequest> requests,
                 const std::array<uint8_t, sim::EEPROM_SIZE>& before,
                 const std::array<uint8_t, sim::EEPROM_SIZE>& after) {
    const windrvr::QueueOutcome& o = run.outcome;
    ASSERT_LE(o.sent, requests.size());
    // Every request sent has exactly one result, and the results arrive in index order.
    ASSERT_EQ(run.results.size(), o.sent) << "a result for every request sent";
    for (size_t i = 0; i < run.results.size(); ++i) ASSERT_EQ(run.results[i].first, i) << "in order";

    // The outcome, as the results add up.
    size_t done = 0;
    while (done < o.sent && run.results[done].second.succeeded(requests[done].data.size())) ++done;
    // done is the length of the leading run of succeeded results: if requests 0..19 succeed and 20
    // fails, done is 20.
    EXPECT_EQ(o.done, done);
    // A failure is reported when the queue ended short without being stopped, or when some sent
    // request did not succeed.
    EXPECT_EQ(o.failure.has_value(), (!o.stopped && done < requests.size()) || done < o.sent);
    // When the failing request was sent, the failure carries that result's fate and status. When
    // done equals sent, there is no result to compare.
    if (o.failure && done < o.sent) {
        const ControlResult& first = run.results[done].second;
        EXPECT_EQ(o.failure->fate, first.fate);
        EXPECT_EQ(o.failure->status, first.status);
    }
    // Tallies the requests sent after the failed one, by what became of them. The outcome's four
    // after-counts must equal these.
    size_t acknowledged = 0, refused = 0, unlinked = 0, unknown = 0;
    for (size_t i = done + 1; i < o.sent; ++i) {
        const ControlResult& r = run.results[i].second;
        if (r.acknowledged(requests[i].data.size()))
            ++acknowledged;
        else if (r.fate == ControlResult::answered)
            ++refused;
        else if (r.fate == ControlResult::unlinked)
            ++unlinked;
        else
            ++unknown;
        // A request that was sent never has the fate unsent.
        EXPECT_NE(r.fate, ControlResult::unsent);
    }
    EXPECT_EQ(o.acknowledgedAfter, acknowledged);
    EXPECT_EQ(o.refusedAfter, refused);
    EXPECT_EQ(o.unlinkedAfter, unlinked);
    EXPECT_EQ(o.unknownAfter, unknown);
    // A stopped queue has always left some requests unsent.
    if (o.stopped) {
        EXPECT_LT(o.sent, requests.size());
    }

    // The EEPROM: exactly what was acknowledged.
    for (size_t i = 0; i < requests.size(); ++i) {
        const ControlRequest& q = requests[i];
        // Only single-byte 0xD1 writes touch the EEPROM; every other request is skipped here.
        if (q.setup[1] != 0xD1 || q.data.size() != 1) continue;
        const uint16_t address = usb::setupValue(q.setup);
        // The address is the setup's wValue and indexes both EEPROM snapshots.
        const uint8_t now = after[address], old = before[address], wanted = q.data[0];
        // An acknowledged write must be in the EEPROM, and a write of unknown fate may or may not
        // have landed. Any other write must have left the old byte: one unsent, refused or
        // unlinked.
        if (i < o.sent && run.results[i].second.acknowledged(1)) {
            EXPECT_EQ(now, wanted) << "acknowledged write " << i << " at " << address;
        } else if (i < o.sent && run.results[i].second.fate == ControlResult::unknown) {
            EXPECT_TRUE(now == wanted || now == old) << "write " << i << " at " << address;
        } else {
            EXPECT_EQ(now, old) << "write " << i << " at " << address << " was not taken";
        }
    }
}

namespace {

// A fill value for buffers, so that bytes the bus must not touch can be told apart.
constexpr uint8_t POISON = 0xA5;

// The device descriptor that the registration record must begin with.
const std::vector<uint8_t> DEVICE_DESCRIPTOR = {0x12, 0x01, 0x00, 0x02, 0xFF, 0xFF, 0xFF, 0x40, 0xA8,
                                                0x0D, 0x01, 0x00, 0x00, 0x01, 0x01, 0x02, 0x00, 0x01};

// The last transfer the device saw.
sim::TransferRecord last(sim::Scope& scope) {
    // Fails the test if the scope saw nothing, and then returns an empty record, so callers need
    // no check of their own.
    const auto seen = scope.transfers();
    EXPECT_FALSE(seen.empty());
    return seen.empty() ? sim::TransferRecord{} : seen.back();
}

}  // namespace

TEST_P(BusTest, ScanFindsEachDeviceByVendorAndProduct) {
    plug(3);
    const auto ids = scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
    ASSERT_EQ(ids.size(), 3u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[1], ids[2]);
    EXPECT_NE(ids[0], ids[2]);
    // A repeated scan gives the same ids in the same order.
    EXPECT_EQ(scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID), ids) << "ids are stable";
    EXPECT_TRUE(scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID_2).empty());
    EXPECT_TRUE(scanIds(0x0DA9, TARVIC7_PRODUCT_ID).empty());
}

TEST_P(BusTest, SecondProductIsFoundOnlyByItsOwnId) {
    plug(1, TARVIC7_PRODUCT_ID_2);
    EXPECT_TRUE(scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).empty());
    EXPECT_EQ(scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID_2).size(), 1u);
}

// What a listing of several products brings: each device once, in the
// bus's order, with the ids that the scan records of one product give.
TEST_P(BusTest, OneListingFindsEveryProductAskedFor) {
    // Products in the order they were plugged; the combined listing keeps that order.
    plug({TARVIC7_PRODUCT_ID, TARVIC7_PRODUCT_ID_2, TARVIC7_PRODUCT_ID});
    const uint16_t both[] = {TARVIC7_PRODUCT_ID, TARVIC7_PRODUCT_ID_2};
    const auto listed = driver().listDevices(TARVIC7_VENDOR_ID, both);
    ASSERT_EQ(listed.size(), 3u);
    std::vector<uint16_t> products;
    std::set<std::string> locations;
    for (const auto& d : listed) {
        EXPECT_EQ(d.vendorId, TARVIC7_VENDOR_ID);
        products.push_back(d.productId);
        locations.insert(d.location);
    }
    EXPECT_EQ(products, (std::vector<uint16_t>{TARVIC7_PRODUCT_ID, TARVIC7_PRODUCT_ID_2,
                                               TARVIC7_PRODUCT_ID}));
    EXPECT_EQ(locations.size(), 3u);

    const auto first = driver().listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
    ASSERT_EQ(first.size(), 2u);
    // Ids from a single-product listing equal those of the same devices in the combined listing.
    EXPECT_EQ(first[0].busId, listed[0].busId);
    EXPECT_EQ(first[1].busId, listed[2].busId);
    const auto second = driver().listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID_2);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].busId, listed[1].busId);
    const uint16_t repeated[] = {TARVIC7_PRODUCT_ID_2, TARVIC7_PRODUCT_ID_2};
    // A product named twice still lists its device once. Another vendor, or an empty product list,
    // lists nothing.
    EXPECT_EQ(driver().listDevices(TARVIC7_VENDOR_ID, repeated).size(), 1u);
    EXPECT_TRUE(driver().listDevices(0x0DA9, both).empty());
    EXPECT_TRUE(driver().listDevices(TARVIC7_VENDOR_ID, std::span<const uint16_t>{}).empty());
}

// The other product's device, held by this process, stays held and keeps
// its id through scans that leave it out.
TEST_P(BusTest, AScanForOneProductKeepsTheOtherProductsDevice) {
    plug({TARVIC7_PRODUCT_ID_2, TARVIC7_PRODUCT_ID});
    const auto ids = scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID_2);
    ASSERT_EQ(ids.size(), 1u);
    // registerDevice returns 0 when the registration is refused.
    const uint32_t handle = registerDevice(ids[0]);
    ASSERT_NE(handle, 0u);
    // Two scans and a listing for the other product must not drop the held device.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).size(), 1u);
    EXPECT_EQ(driver().listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).size(), 1u);

    uint8_t byte = 0x3C;
    // Writes 0x3C at EEPROM address 7 through the handle. Only scope 0 changes, and scope 1 keeps
    // 0xFF.
    EXPECT_EQ(control(handle, {0x40, 0xD1, 0x07, 0x00, 0, 0, 1, 0}, &byte, 1).success, 1u);
    EXPECT_EQ(scope(0).eeprom()[7], 0x3C);
    EXPECT_EQ(scope(1).eeprom()[7], 0xFF);
    EXPECT_EQ(scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID_2), ids);
    // The device is still held after those scans, so a second registration is refused.
    EXPECT_EQ(registerDevice(ids[0]), 0u) << "still held";
}

// As a device that came back from its power cycle under the identifiers of
// another image is found at its place.
TEST_P(BusTest, TheDeviceAtALocationIsFoundWhateverItsIdentifiers) {
    constexpr uint16_t FOREIGN_PRODUCT = 0x5678;
    plug({TARVIC7_PRODUCT_ID, FOREIGN_PRODUCT});
    const uint16_t both[] = {TARVIC7_PRODUCT_ID, TARVIC7_PRODUCT_ID_2};
    // Listing by product sees only the first device; the foreign one is reached only by an
    // unfiltered scan or by its location.
    ASSERT_EQ(driver().listDevices(TARVIC7_VENDOR_ID, both).size(), 1u);
    const auto every = bus().scan(windrvr::DeviceFilter::any());
    ASSERT_EQ(every.size(), 2u);
    EXPECT_EQ(every[1].productId, FOREIGN_PRODUCT);
    for (const auto& e : every) {
        const auto found = driver().deviceAt(e.location);
        ASSERT_TRUE(found) << e.location;
        EXPECT_EQ(found->busId, e.id);
        // The location lookup gives each device's own bus id, product, location and description,
        // foreign or not.
        EXPECT_EQ(found->vendorId, TARVIC7_VENDOR_ID);
        EXPECT_EQ(found->productId, e.productId);
        EXPECT_EQ(found->location, e.location);
        EXPECT_EQ(found->description, e.description);
    }
    EXPECT_EQ(driver().listDevices(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).at(0).busId, every[0].id);
    const std::string& place = every[1].location;
    // Empty, truncated, extended and unrelated strings all miss: only a whole location matches.
    for (const std::string& elsewhere : {std::string(), place.substr(0, place.size() - 1),
                                         place + "0", std::string("nowhere")})
        EXPECT_FALSE(driver().deviceAt(elsewhere)) << '"' << elsewhere << '"';

    // A chosen device is the only one there is.
    driver().selectDevice(every[0].location);
    // Once a location is selected, devices elsewhere are hidden from deviceAt, from listings and
    // from scans.
    EXPECT_FALSE(driver().deviceAt(place));
    EXPECT_TRUE(driver().deviceAt(every[0].location));
    driver().selectDevice(place);
    // With the foreign device selected, the product listing finds nothing, yet deviceAt still
    // finds it.
    EXPECT_TRUE(driver().listDevices(TARVIC7_VENDOR_ID, both).empty());
    EXPECT_EQ(driver().deviceAt(place)->productId, FOREIGN_PRODUCT);
    EXPECT_TRUE(scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).empty());

    // Gone, it is not there.
    driver().selectDevice("");
    // Selecting "" lifts the selection. After the unplug, only the unplugged device drops out of
    // deviceAt.
    scope(1).unplug();
    EXPECT_FALSE(driver().deviceAt(place));
    EXPECT_TRUE(driver().deviceAt(every[0].location));
}

TEST_P(BusTest, RegistrationGivesAHandleAndTheDescriptors) {
    plug();
    const auto ids = scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
    ASSERT_EQ(ids.size(), 1u);
    // The whole register record as the driver filled it: the handle and then the descriptor block.
    const auto record = registerRecord(ids[0]);
    EXPECT_NE(loadLe32(&record[wd_register::DEVICE_HANDLE]), 0u);
    const uint8_t* info = &record[wd_register::DEVICE_INFO];
    EXPECT_EQ(std::vector<uint8_t>(info, info + 18), DEVICE_DESCRIPTOR);
    // The configuration descriptor follows: 9 bytes, type 2, total length 25.
    EXPECT_EQ(std::vector<uint8_t>(info + 18, info + 22), (std::vector<uint8_t>{9, 2, 25, 0}));
    // Nothing beyond the block.
    for (size_t i = wd_register::DEVICE_INFO + wd_register::DEVICE_INFO_SIZE; i < record.size(); ++i)
        ASSERT_EQ(record[i], 0) << "offset " << i;
}

// A device is registered once: a second registration is refused and the
// first keeps working; once it is given back, the device can be taken again.
TEST_P(BusTest, ADeviceIsRegisteredOnceAtATime) {
    plug();
    const auto ids = scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID);
    ASSERT_EQ(ids.size(), 1u);
    const uint32_t first = registerDevice(ids[0]);
    ASSERT_NE(first, 0u);
    // The handle field of the refused record stays 0, and the ioControl returns false.
    std::vector<uint8_t> second = registerRecord(ids[0]);
    EXPECT_EQ(loadLe32(&second[wd_register::DEVICE_HANDLE]), 0u);
    EXPECT_FALSE(ioControl(IOCTL_WD_USB_REGISTER, second)) << "refused";
    uint8_t status = 0;
    // Request 0xC0 answers a status byte of 1, which shows the first handle still works.
    EXPECT_EQ(control(first, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, &status, 1).success, 1u);
    EXPECT_EQ(status, 1);

    // Unregistering takes a record with only the handle set.
    std::vector<uint8_t> unregister(wd_register::SIZE, 0);
    storeLe32(&unregister[wd_register::DEVICE_HANDLE], first);
    EXPECT_TRUE(ioControl(IOCTL_WD_USB_UNREGISTER, unregister));
    const uint32_t again = registerDevice(ids[0]);
    EXPECT_NE(again, 0u);
    EXPECT_EQ(control(again, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, &status, 1).success, 1u);
}

TEST_P(BusTest, ControlWriteReachesTheDeviceWithWLengthTheCount) {
    plug();
    const uint32_t handle = registerFirst();
    uint8_t byte = 0xB2;
    // The packet announces 64 while one byte is sent.
    const TransferResult r = control(handle, {0x40, 0xD1, 0x23, 0x01, 0x00, 0x00, 0x40, 0x00}, &byte, 1);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.success, 1u);
    EXPECT_EQ(r.transferred, 1u);
    const auto seen = last(scope());
    // The device sees wLength rewritten to 1, the byte count, not the 0x40 the caller announced.
    // The byte lands at wValue 0x0123.
    EXPECT_EQ(seen.setup, (UsbSetup{0x40, 0xD1, 0x23, 0x01, 0x00, 0x00, 0x01, 0x00}));
    EXPECT_EQ(seen.data, std::vector<uint8_t>{0xB2});
    EXPECT_EQ(scope().eeprom()[0x123], 0xB2);
}

TEST_P(BusTest, ControlWithoutDataStage) {
    plug();
    const uint32_t handle = registerFirst();
    // With no buffer and a count of 0, the device gets a setup with no data stage and nothing
    // moves.
    const TransferResult r = control(handle, {0x40, 0xD0, 0, 0, 0, 0, 0, 0}, nullptr, 0);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.success, 1u);
    EXPECT_EQ(r.transferred, 0u);
    EXPECT_EQ(last(scope()).setup, (UsbSetup{0x40, 0xD0, 0, 0, 0, 0, 0, 0}));
}

TEST_P(BusTest, ControlReadBringsTheDevicesBytesAndNoMore) {
    plug();
    std::array<uint8_t, sim::EEPROM_SIZE> eeprom;
    // Each address gets its own value (i * 3 + 1, truncated), so a read from the wrong place
    // shows; for example, 0x1000 holds 0x01.
    for (size_t i = 0; i < eeprom.size(); ++i) eeprom[i] = static_cast<uint8_t>(i * 3 + 1);
    scope().setEeprom(eeprom);
    const uint32_t handle = registerFirst();

    std::array<uint8_t, 64 + 8> buffer;
    buffer.fill(POISON);
    // Reads 64 bytes from wValue 0x1000. The 8 POISON bytes past them must stay untouched.
    TransferResult r = control(handle, {0xC0, 0xC7, 0x00, 0x10, 0, 0, 0x40, 0}, buffer.data(), 64);
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.success, 1u);
    EXPECT_EQ(r.transferred, 64u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 64, eeprom.begin() + 0x1000));
    for (size_t i = 64; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], POISON);
    EXPECT_EQ(last(scope()).setup, (UsbSetup{0xC0, 0xC7, 0x00, 0x10, 0, 0, 0x40, 0}));

    // C7 always has 64 bytes to give; a count of 5 gets 5.
    buffer.fill(POISON);
    // The same setup with a count of 5: the device sees wLength 5, and only 5 bytes are written.
    r = control(handle, {0xC0, 0xC7, 0x00, 0x10, 0, 0, 0x40, 0}, buffer.data(), 5);
    EXPECT_EQ(r.success, 1u);
    EXPECT_EQ(r.transferred, 5u);
    EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + 5, eeprom.begin() + 0x1000));
    for (size_t i = 5; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], POISON) << "byte " << i;
    EXPECT_EQ(last(scope()).setup, (UsbSetup{0xC0, 0xC7, 0x00, 0x10, 0, 0, 0x05, 0}));
}

TEST_P(BusTest, AStallFailsTheTransfer) {
    plug();
    const uint32_t handle = registerFirst();
    uint8_t byte = POISON;
    // The device stalls request 0xEE.
    TransferResult r = control(handle, {0x40, 0xEE, 0, 0, 0, 0, 0, 0}, nullptr, 0);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.success, 0u);
    r = control(handle, {0xC0, 0xC7, 0xC1, 0x1F, 0, 0, 0x40, 0}, &byte, 1);  // past the end
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.success, 0u);
    EXPECT_EQ(r.transferred, 0u);
    // The device is still there after a stall.
    EXPECT_EQ(control(handle, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, &byte, 1).success, 1u);
    EXPECT_EQ(byte, 1);
}

TEST_P(BusTest, ASlowDeviceTimesOutAndTimeoutZeroWaits) {
    plug();
    const uint32_t handle = registerFirst();
    sim::Faults faults;
    // Every transfer is delayed 60 ms. A 10 ms limit times out with nothing moved, while a limit
    // of 0 waits for the answer.
    faults.latency = std::chrono::milliseconds(60);
    scope().setFaults(faults);
    uint8_t byte = POISON;
    TransferResult r = control(handle, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, &byte, 1, 10);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.success, 0u);
    EXPECT_EQ(r.transferred, 0u);
    r = control(handle, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, &byte, 1, 0);
    EXPECT_EQ(r.success, 1u);
    EXPECT_EQ(byte, 1);
}

TEST_P(BusTest, AnUnpluggedDeviceFailsAndLeavesTheScan) {
    plug();
    const uint32_t handle = registerFirst();
    // After the unplug, control transfers, bulk reads and scans all fail, and the buffer keeps its
    // POISON.
    scope().unplug();
    uint8_t byte = POISON;
    const TransferResult r = control(handle, {0x40, 0xD1, 0, 0, 0, 0, 0x40, 0}, &byte, 1);
    EXPECT_FALSE(r.result);
    EXPECT_EQ(r.success, 0u);
    EXPECT_EQ(transfer(handle, 0x82, 1, 0, &byte, 1, 500, {}).success, 0u);
    EXPECT_EQ(byte, POISON);
    EXPECT_TRUE(scanIds(TARVIC7_VENDOR_ID, TARVIC7_PRODUCT_ID).empty());
}

TEST_P(BusTest, BulkReadOnTheDataPipe) {
    plug();
    const uint32_t handle = registerFirst();
    std::array<uint8_t, 16 + 4> buffer;
    buffer.fill(POISON);
    const TransferResult r = transfer(handle, 0x82, 1, 0, buffer.data(), 16, 500, {});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.success, 1u);
    EXPECT_EQ(r.transferred, 16u);
    // The simulated data pipe gives the bytes 0, 1, 2, … in order.
    for (size_t i = 0; i < 16; ++i) EXPECT_EQ(buffer[i], i);
    for (size_t i = 16; i < buffer.size(); ++i) EXPECT_EQ(buffer[i], POISON);
}

TEST_P(BusTest, HaltRequestAndPipeResetOnTheDataPipe) {
    plug();
    const uint32_t handle = registerFirst();
    std::array<uint8_t, 4> buffer{};
    // The halt request, as the driver connection sends it.
    TransferResult r = transfer(handle, 0x82, 0, 1, nullptr, 0, 0, {});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.success, 1u);

    // With the endpoint halted, a bulk read fails until the pipe reset below.
    scope().haltBulkEndpoint();
    EXPECT_EQ(transfer(handle, 0x82, 1, 0, buffer.data(), 4, 500, {}).success, 0u);
    // The pipe reset clears the halt.
    r = transfer(handle, 0x82, 0, 0, nullptr, 0, 0, {});
    EXPECT_TRUE(r.result);
    EXPECT_EQ(r.success, 1u);
    EXPECT_EQ(transfer(handle, 0x82, 1, 0, buffer.data(), 4, 500, {}).success, 1u);
}

TEST_P(BusTest, UnregisteredHandleIsRefused) {
    plug();
    const uint32_t handle = registerFirst();
    std::vector<uint8_t> record(wd_register::SIZE, 0);
    // After unregistering, the same handle reaches nothing: the device's log stays empty.
    storeLe32(&record[wd_register::DEVICE_HANDLE], handle);
    EXPECT_TRUE(ioControl(IOCTL_WD_USB_UNREGISTER, record));
    uint8_t byte = 0;
    EXPECT_EQ(control(handle, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, &byte, 1).success, 0u);
    EXPECT_TRUE(scope().transfers().empty());
    // It can be registered again.
    EXPECT_NE(registerFirst(), 0u);
}

TEST_P(BusTest, ResetKeepsTheDevice) {
    plug();
    const uint32_t handle = registerFirst();
    std::vector<uint8_t> record(wd_reset::SIZE, 0);
    // The reset record carries the handle at offset 0.
    storeLe32(record.data(), handle);
    EXPECT_TRUE(ioControl(IOCTL_WD_USB_RESET_DEVICE, record));
    uint8_t byte = 0;
    EXPECT_EQ(control(handle, {0xC0, 0xC0, 0, 0, 0, 0, 1, 0}, &byte, 1).success, 1u);
}

// The command line's path: one call for a sequence of vendor requests,
// carried out in the order given (a read sees the writes before it), each
// result handed on in order, each request seen by the driver's observer.
TEST_P(BusTest, AQueueIsCarriedOutInOrder) {
    plug();
    const uint32_t handle = registerFirst();
    // 256 writes from 0x100, then four 64-byte reads of the same addresses, then a 0xD0 with no
    // data. Each read must return the bytes written before it in the queue.
    std::vector<uint8_t> bytes(256);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 5 + 3);
    std::vector<ControlRequest> requests = eepromWrites(0x100, bytes);
    std::array<std::array<uint8_t, 64 + 4>, 4> blocks;
    for (size_t b = 0; b < blocks.size(); ++b) {
        blocks[b].fill(POISON);
        requests.push_back({{0xC0, 0xC7, 0, 0, 0, 0, 0x40, 0}, std::span<uint8_t>(blocks[b]).first(64), 500});
        // Read b starts at 0x100 + 64·b; block 2, for example, covers 0x180..0x1BF and must equal
        // bytes[128..191].
        usb::setSetupValue(requests.back().setup, static_cast<uint16_t>(0x100 + 64 * b));
    }
    requests.push_back({{0x40, 0xD0, 0, 0, 0, 0, 0, 0}, {}, 500});
    std::vector<windrvr::TransferEvent> events;
    driver().observeTransfers([&](const windrvr::TransferEvent& e) { events.push_back(e); });
    const auto before = scope().eeprom();

    const QueueRun run = runQueue(driver(), handle, requests);
    // The observer is removed right after the run, so later calls do not push into this test's
    // local vector.
    driver().observeTransfers(nullptr);
    EXPECT_TRUE(run.outcome.complete(requests.size()));
    EXPECT_FALSE(run.outcome.failure);
    EXPECT_EQ(run.outcome.sent, requests.size());
    expectTruth(run, requests, before, scope().eeprom());
    for (size_t b = 0; b < blocks.size(); ++b) {
        EXPECT_TRUE(std::equal(blocks[b].begin(), blocks[b].begin() + 64, bytes.begin() + 64 * b))
            << "block " << b;
        for (size_t i = 64; i < blocks[b].size(); ++i) EXPECT_EQ(blocks[b][i], POISON);
    }

    // The device saw them in this order, each announcing what was sent.
    const auto seen = scope().transfers();
    ASSERT_EQ(seen.size(), requests.size());
    ASSERT_EQ(events.size(), requests.size());
    for (size_t i = 0; i < requests.size(); ++i) {
        UsbSetup sent = requests[i].setup;
        // What the device and the observer see has wLength set to the data size: 1 for each write,
        // 64 for each read and 0 for the last request.
        usb::setSetupLength(sent, static_cast<uint16_t>(requests[i].data.size()));
        EXPECT_EQ(seen[i].setup, sent) << i;
        EXPECT_EQ(events[i].setup, sent) << i;
        EXPECT_EQ(events[i].count, requests[i].data.size());
        EXPECT_EQ(events[i].moved, requests[i].data.size());
        EXPECT_EQ(events[i].status, UsbStatus::ok);
    }
}

// At the first failed request no further one is sent; what was in flight
// then is answered or cancelled, each counted; the EEPROM holds exactly the
// writes acknowledged. The same for a refusal, a short read, an unplug and a
// device too slow for the limit.
TEST_P(BusTest, AQueueEndsTruthfullyAtTheFirstFailure) {
    // spoil alters the scope or the queue before the run, and failAt is the expected done count.
    // late is the value the failure's late flag must have; the status of a late failure is not
    // checked.
    struct Case {
        const char* what;
        std::function<void(sim::Scope&, std::vector<ControlRequest>&)> spoil;
        size_t failAt;
        UsbStatus status;
        bool late = false;
        // A server that lets the connection go with the device may take the
        // answers still on their way with it: those requests' fate is then
        // unknown, and the first of them the failed one.
        bool orEarlier = false;
    };
    // The destination of the shortened read. It lives outside the table so that the lambda can
    // capture it.
    std::array<uint8_t, 64> block{};
    const Case cases[] = {
        {"a request the device refuses",
         [](sim::Scope&, std::vector<ControlRequest>& q) { q[20] = {{0x40, 0xEE, 0, 0, 0, 0, 0, 0}, {}, 500}; },
         20, UsbStatus::stall},
        {"a write the device stalls",
         [](sim::Scope& s, std::vector<ControlRequest>&) {
             sim::Faults f;
             // The fault counts from the scope's running total of transfers, so +21 is the 21st
             // transfer from now: request index 20.
             f.failTransfer = s.transferCount() + 21;
             s.setFaults(f);
         },
         20, UsbStatus::stall},
        {"a read that brings fewer bytes than asked",
         [&block](sim::Scope& s, std::vector<ControlRequest>& q) {
             // A 64-byte read at index 20 that the fault cuts to 10 bytes. The device answers ok,
             // yet the request fails because it moved fewer bytes than asked.
             q[20] = {{0xC0, 0xC7, 0, 0, 0, 0, 0x40, 0}, block, 500};
             sim::Faults f;
             f.eepromReadLength = 10;
             s.setFaults(f);
         },
         20, UsbStatus::ok},
        {"an unplug",
         [](sim::Scope& s, std::vector<ControlRequest>&) {
             sim::Faults f;
             // Unplugs after 20 more transfers, so request 20 finds the device gone. orEarlier
             // allows done to be below 20.
             f.unplugAfter = s.transferCount() + 20;
             s.setFaults(f);
         },
         20, UsbStatus::gone, false, true},
        {"a device slower than the limit",
         [](sim::Scope& s, std::vector<ControlRequest>& q) {
             // 30 ms per transfer against a 10 ms limit, so the very first request times out.
             for (ControlRequest& r : q) r.timeoutMs = 10;
             sim::Faults f;
             f.latency = std::chrono::milliseconds(30);
             s.setFaults(f);
         },
         0, UsbStatus::timeout, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh bus and scope. TearDown at the end of the loop body clears them
        // for the next case.
        plug();
        const uint32_t handle = registerFirst();
        std::vector<uint8_t> bytes(60);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i + 1);
        // Sixty one-byte writes to addresses 0..59, with the values 1..60.
        std::vector<ControlRequest> requests = eepromWrites(0, bytes);
        // Taken before spoil and the run, so expectTruth compares the EEPROM after the run with
        // the EEPROM before any request.
        const auto before = scope().eeprom();
        c.spoil(scope(), requests);

        const QueueRun run = runQueue(driver(), handle, requests);
        ASSERT_TRUE(run.outcome.failure);
        if (c.orEarlier) {
            EXPECT_LE(run.outcome.done, c.failAt);
        } else {
            EXPECT_EQ(run.outcome.done, c.failAt);
        }
        EXPECT_EQ(run.outcome.failure->late, c.late);
        if (!c.late) {
            EXPECT_EQ(run.outcome.failure->status, c.status);
        }
        EXPECT_LT(run.outcome.sent, requests.size()) << "nothing sent after the failure was known";
        expectTruth(run, requests, before, scope().eeprom());
        TearDown();
    }
}

// Asked to stop (Ctrl-C), the queue sends nothing more and waits for what is
// in flight: the requests sent are all carried out and answered.
TEST_P(BusTest, AStoppedQueueFinishesWhatIsInFlight) {
    plug();
    const uint32_t handle = registerFirst();
    std::vector<uint8_t> bytes(200, 0x5C);
    const std::vector<ControlRequest> requests = eepromWrites(0, bytes);
    const auto before = scope().eeprom();
    size_t asked = 0;
    // The stop function returns false for its first 50 calls and true from then on. The
    // expectations below call for exactly 50 requests sent and all of them done.
    const QueueRun run = runQueue(driver(), handle, requests, [&] { return ++asked > 50; });
    EXPECT_TRUE(run.outcome.stopped);
    EXPECT_FALSE(run.outcome.failure);
    EXPECT_EQ(run.outcome.sent, 50u);
    EXPECT_EQ(run.outcome.done, 50u);
    expectTruth(run, requests, before, scope().eeprom());
    // Address 49, the last written, holds the value; address 50, the first not sent, keeps 0xFF.
    EXPECT_EQ(scope().eeprom()[49], 0x5C);
    EXPECT_EQ(scope().eeprom()[50], 0xFF);
}

}  // namespace test
