// Two-point calibration and factory calibration against the simulated
// receiver.
#include "receiverenv.h"

#include "app/memory.h"

namespace {

// Compared whole against each confirm popup's text, so any change to the wording of the
// calibration question must be made here too.
const char kCalQuestion[] = "Changing the sensor calibration will affect its operation.\nAre you "
                            "sure you want to proceed?";
const char kResetQuestion[] = "Sensor calibration will be restored to factory defaults.\nAre you "
                              "sure you want to proceed?";

using Seen = std::vector<std::vector<std::string>>;

// Adds panel helpers over ReceiverEnv; mainPanel and sim_ come from the base. Each Press starts
// from empty popup, delayed-time and frame records, so expectations after it see only that one
// click.
class CalibrationTest : public ReceiverEnv {
  protected:
    void SetReferences(double ref33, double ref75) {
        ASSERT_EQ(TestCommitValue(mainPanel, MAIN_CAL_REF33, ref33), 0);
        ASSERT_EQ(TestCommitValue(mainPanel, MAIN_CAL_REF75, ref75), 0);
    }
    // v starts at -1, so a read that leaves it untouched shows as -1 rather than as an
    // indeterminate value.
    double Value(int control) const {
        double v = -1;
        GetCtrlVal(mainPanel, control, &v);
        return v;
    }
    // The answer is queued before the click because the confirm question comes up inside
    // TestClick; 1 answers yes and 0 answers no.
    void Press(int control, int confirm) {
        TestClearPopups();
        TestResetDelayed();
        SimClearFrames(sim_);
        TestQueuePopupAnswer(confirm);
        ASSERT_EQ(TestClick(mainPanel, control), 0);
    }
};

// 32.84 goes out rounded to one decimal as "cl832.8", and 75.0 keeps its ".0" as "cl975.0". The 33
// % point (prefix cl8) is always sent before the 75 % point (cl9).
TEST_F(CalibrationTest, BothPointsSentInOrderWithOneDecimal) {
    StartReceiver(SimReceiver());
    SetReferences(32.84, 75.0);
    size_t logBefore = LogLines().size();
    Press(MAIN_CALIBRATE, 1);

    EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"cl832.8", "cl975.0"}));
    EXPECT_EQ(Popups(), (Seen{{"confirm", "Calibration", kCalQuestion},
                              {"message", "Calibration", "Sensor re-calibrated successfully."}}));
    // Two one-second and two half-second messages.
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 3.0);
    // The magic text ends on the message of the last point, after both exchanges.
    EXPECT_EQ(MagicText(), "Point set!");
    // A successful calibration adds no log lines.
    EXPECT_EQ(LogLines().size(), logBefore);
    // The button must be enabled again once the exchange ends.
    EXPECT_FALSE(Dimmed(MAIN_CALIBRATE));
}

// A German desktop writes 32,8; the unit must still get "cl832.8".
TEST_F(CalibrationTest, DecimalCommaLocaleStillSendsAPoint) {
    // Asserted so the test stops, rather than passes vacuously, where the comma locale cannot be
    // switched on.
    ASSERT_TRUE(UseDecimalCommaLocale());
    StartReceiver(SimReceiver());
    SetReferences(32.84, 75.0);
    Press(MAIN_CALIBRATE, 1);
    EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"cl832.8", "cl975.0"}));
}

// Changes both inputs while the question is up.
void ChangeReferencesDuringQuestion(const PopupRecord &popup) {
    // Only the confirm popup triggers the change, so the result message that follows leaves the
    // inputs as they are.
    if (popup.kind == "confirm") {
        SetCtrlVal(mainPanel, MAIN_CAL_REF33, 40.0);
        SetCtrlVal(mainPanel, MAIN_CAL_REF75, 80.0);
    }
}

// The hook types 40 and 80 while the question is up, yet 33.5 and 74.5 go out. The values are
// therefore read before the question is asked.
TEST_F(CalibrationTest, ValuesAreThoseOnThePanelWhenPressed) {
    StartReceiver(SimReceiver());
    SetReferences(33.5, 74.5);
    TestSetPopupHook(ChangeReferencesDuringQuestion);
    Press(MAIN_CALIBRATE, 1);
    // Cleared so the hook does not fire in later popups or tests.
    TestSetPopupHook(nullptr);

    EXPECT_EQ(SimFrames(sim_), (std::vector<std::string>{"cl833.5", "cl974.5"}));
}

TEST_F(CalibrationTest, RefusedPointEndsWithFailure) {
    struct Case {
        const char *name;
        bool silent; // the unit answers nothing
        std::string reply33, reply75;
        std::vector<std::string> frames;
        double delayed; // seconds of messages shown
    };
    // An empty reply leaves the simulator's own answer, which accepts; the 75 % case shows this by
    // getting past cl8. A failed 33 % point means cl9 is never sent. Fifty dots before "_ok" count
    // as no acknowledgement. A 75 % failure shows 2.5 seconds of messages, against 3.0 for a full
    // success.
    const Case cases[] = {
        {"33 % refused", false, "%_err\r", "", {"cl833.0"}, 1.0},
        {"33 % silent", true, "", "", {"cl833.0"}, 1.0},
        {"33 % tag after byte 50", false, std::string(50, '.') + "_ok\r", "", {"cl833.0"}, 1.0},
        {"75 % refused", false, "", "%_error\r", {"cl833.0", "cl975.0"}, 2.5},
    };
    // One receiver serves all cases; SimConfigure swaps its behaviour, and Press clears the
    // frames, so each case sees only its own.
    StartReceiver(SimReceiver());
    SetReferences(33.0, 75.0);
    // The references stay 33.0 and 75.0 for every case, since they are set only once.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        SimConfig config = SimReceiver();
        config.silent = c.silent;
        SimConfigure(sim_, config);
        SimSetReply(sim_, "cl8", c.reply33);
        SimSetReply(sim_, "cl9", c.reply75);
        Press(MAIN_CALIBRATE, 1);

        EXPECT_EQ(SimFrames(sim_), c.frames);
        EXPECT_EQ(Popups(), (Seen{{"confirm", "Calibration", kCalQuestion},
                                  {"message", "Warning", "Sensor calibration failed."}}));
        EXPECT_DOUBLE_EQ(TestDelayedSeconds(), c.delayed);
    }
}

TEST_F(CalibrationTest, AnsweringNoSendsNothingAndChangesNothing) {
    StartReceiver(SimReceiver());
    SetReferences(31.5, 76.5);
    const int buttons[] = {MAIN_CALIBRATE, MAIN_CAL_RESET};
    for (int button : buttons) {
        Press(button, 0);
        // Answering no shows only the question, with no result message.
        EXPECT_EQ(TestPopups().size(), 1u);
        EXPECT_EQ(TestPopups()[0].kind, "confirm");
    }
    // Checked after both buttons: neither sent anything to the unit.
    EXPECT_TRUE(SimReceived(sim_).empty());
    EXPECT_DOUBLE_EQ(Value(MAIN_CAL_REF33), 31.5);
    EXPECT_DOUBLE_EQ(Value(MAIN_CAL_REF75), 76.5);
    EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 0.0);
}

// Records the two inputs when the first message after the exchange is up.
double refsAtSuccess[2] = {-1, -1};
// Runs on the first "message" popup, which is the result of the exchange; if it never runs, the
// values keep their -1 sentinel.
void RecordReferencesAtPopup(const PopupRecord &popup) {
    if (popup.kind == "message") {
        GetCtrlVal(mainPanel, MAIN_CAL_REF33, &refsAtSuccess[0]);
        GetCtrlVal(mainPanel, MAIN_CAL_REF75, &refsAtSuccess[1]);
    }
}

TEST_F(CalibrationTest, FactoryResetAcceptedSetsReferences) {
    struct Case {
        std::string reply;
        bool accepted;
    };
    // "%_OK" is accepted as well as "%_ok", so the tag match ignores case. Forty-eight spaces put
    // "_ok" across byte 50, which counts as a refusal.
    const Case cases[] = {
        {"%_ok\r", true},   {"%_OK\r", true},
        {"%_err\r", false}, {std::string(48, ' ') + "_ok\r", false}, // crosses byte 50
        {"", false},                                                 // silent unit
    };
    // Taken once, so the final check covers all five cases together.
    StartReceiver(SimReceiver());
    size_t logBefore = LogLines().size();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.reply);
        SimConfig config = SimReceiver();
        config.silent = c.reply.empty();
        SimConfigure(sim_, config);
        SimSetReply(sim_, "cla", c.reply);
        // Reset each case because an accepted reset changes the inputs to 33 and 75.
        SetReferences(31.5, 76.5);
        refsAtSuccess[0] = refsAtSuccess[1] = -1;
        TestSetPopupHook(RecordReferencesAtPopup);
        Press(MAIN_CAL_RESET, 1);
        TestSetPopupHook(nullptr);

        EXPECT_EQ(SimFrames(sim_), std::vector<std::string>{"cla"});
        ASSERT_EQ(TestPopups().size(), 2u);
        EXPECT_EQ(Popups()[0],
                  (std::vector<std::string>{"confirm", "Calibration", kResetQuestion}));
        if (c.accepted) {
            EXPECT_EQ(Popups()[1],
                      (std::vector<std::string>{"message", "Calibration",
                                                "Factory calibration restored successfully."}));
            // The inputs already show 33 and 75 when the success message appears, so the panel is
            // updated before the message.
            EXPECT_DOUBLE_EQ(refsAtSuccess[0], 33.0);
            EXPECT_DOUBLE_EQ(refsAtSuccess[1], 75.0);
            EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 1.25);
            EXPECT_EQ(MagicText(), "Resetting at 75%...");
        } else {
            EXPECT_EQ(Popups()[1],
                      (std::vector<std::string>{"message", "Warning",
                                                "Sensor calibration may have not been restored."}));
            // A refused or unanswered reset leaves the inputs as they were typed.
            EXPECT_DOUBLE_EQ(Value(MAIN_CAL_REF33), 31.5);
            EXPECT_DOUBLE_EQ(Value(MAIN_CAL_REF75), 76.5);
            EXPECT_DOUBLE_EQ(TestDelayedSeconds(), 0.0);
        }
    }
    // Neither an accepted nor a refused reset writes to the log.
    EXPECT_EQ(LogLines().size(), logBefore);
}

} // namespace
