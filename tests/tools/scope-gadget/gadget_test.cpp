// What scope-gadget says when the machine cannot take the device: no
// controller, several without a choice, an unknown one, gadgetfs not
// mounted. (Binding to a real controller runs in the guest scenarios.)
#include <gtest/gtest.h>

#include <filesystem>

#include "simulator/scope.h"
#include "tests/support/scratch_dir.h"
#include "tools/scope-gadget/gadget.h"

namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder, and start() points the Gadget's controller class folder
// and gadgetfs folder at its udc and gadget subfolders.
class GadgetStart : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(d_dir / "udc");
        fs::create_directories(d_dir / "gadget");
    }

    // A controller exists for the Gadget when a directory of that name sits under udc, so each
    // name given here adds one.
    void controllers(std::initializer_list<const char*> names) {
        for (const char* n : names) fs::create_directories(d_dir / "udc" / n);
    }
    // An empty udc means no controller was chosen. Every call expects start to fail and returns
    // the error text, so a start that succeeds is recorded as a test failure.
    std::string start(const std::string& udc = "") {
        gadget::Options options;
        options.udcClassDir = (d_dir / "udc").string();
        options.gadgetfsDir = (d_dir / "gadget").string();
        options.udc = udc;
        gadget::Gadget g(d_scope, options);
        std::string error;
        EXPECT_FALSE(g.start(error));
        return error;
    }

    test::ScratchDir d_dir;
    sim::Scope d_scope;
};

TEST_F(GadgetStart, NoControllerSaysHowToGetOne) {
    EXPECT_EQ(start(), "no USB device controller in " + (d_dir / "udc").string() +
                           ": this machine needs one (a board's device port, or `modprobe "
                           "dummy_hcd` for a virtual one)");
}

TEST_F(GadgetStart, SeveralControllersNeedAChoiceAndAnUnknownOneIsNamed) {
    controllers({"fe980000.usb", "dummy_udc.0"});
    // The names come back sorted, dummy_udc.0 before fe980000.usb, even though they were created
    // in the other order.
    EXPECT_EQ(start(), "several USB device controllers (dummy_udc.0, fe980000.usb): choose one with --udc");
    EXPECT_EQ(start("musb-hdrc.0"), "no USB device controller musb-hdrc.0 in " + (d_dir / "udc").string() +
                                        " (there: dummy_udc.0, fe980000.usb)");
}

TEST_F(GadgetStart, GadgetfsNotMountedSaysHowToMountIt) {
    controllers({"dummy_udc.0"});
    const std::string dir = (d_dir / "gadget").string();
    EXPECT_EQ(start(), "gadgetfs is not mounted on " + dir + ": `modprobe gadgetfs; mkdir -p " + dir +
                           "; mount -t gadgetfs gadgetfs " + dir + "` (as root)");
    // Naming the only controller gives the same gadgetfs error as leaving the choice to the
    // Gadget, so the mount check follows whichever way the controller was settled.
    EXPECT_EQ(start("dummy_udc.0"), start());
}

}  // namespace
