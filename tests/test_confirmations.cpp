// Every question whose Yes destroys or overwrites something has No as the
// button that Enter presses; answering No leaves the unit and the files alone.
#include "receiverenv.h"

#include <functional>

namespace {

// name becomes the test name, and title and defaultButton are what the confirmation popup must
// show. ask drives the UI up to the question.
struct Question {
    const char *name;
    const char *title;
    const char *defaultButton;
    // Does what the user does up to the question (answered No by the script).
    std::function<void(class Confirmations *)> ask;
};

// The using declarations make these TestEnv helpers public, because the ask lambdas are outside
// the class and can call only public members through their pointer.
class Confirmations : public ReceiverEnv, public ::testing::WithParamInterface<Question> {
  public:
    using TestEnv::Path;
    using TestEnv::ReadFile;
    using TestEnv::WriteFile;
    // Queues the file-dialog answer with its path, then 0 for the confirmation that follows,
    // before clicking Upload.
    void Upload(const std::string &path, int chosen) {
        TestQueuePopupAnswer(chosen, path);
        TestQueuePopupAnswer(0);
        ASSERT_EQ(TestClick(mainPanel, MAIN_UPLOAD), 0);
    }
};

// Every entry answers its question with 0. Only the upload into a new file, which overwrites
// nothing, has Yes as its default.
const Question kQuestions[] = {
    {"EraseMemory", "Warning", "No",
     [](Confirmations *) {
         TestQueuePopupAnswer(0);
         ASSERT_EQ(TestClick(mainPanel, MAIN_ERASE), 0);
     }},
    {"UploadOverAnExistingFile", "Memory Upload", "No",
     [](Confirmations *t) {
         t->WriteFile("old.txt", "earlier upload\n");
         // After No, the existing file must still hold its earlier content.
         t->Upload(t->Path("old.txt"), VAL_EXISTING_FILE_SELECTED);
         EXPECT_EQ(t->ReadFile("old.txt"), "earlier upload\n");
     }},
    {"UploadIntoANewFile", "Memory Upload", "Yes",
     [](Confirmations *t) { t->Upload(t->Path("new.txt"), VAL_NEW_FILE_SELECTED); }},
    {"Calibrate", "Calibration", "No",
     [](Confirmations *) {
         TestQueuePopupAnswer(0);
         ASSERT_EQ(TestClick(mainPanel, MAIN_CALIBRATE), 0);
     }},
    {"FactoryCalibration", "Calibration", "No",
     [](Confirmations *) {
         TestQueuePopupAnswer(0);
         ASSERT_EQ(TestClick(mainPanel, MAIN_CAL_RESET), 0);
     }},
    {"BroadcastDestination", "Warning", "No",
     [](Confirmations *) {
         // A transmitter is what has a destination to set.
         comMgr.isReceiver = 0;
         // Makes the panel ready for a transmitter, so the destination control can be set.
         DisableFind(0);
         TestQueuePopupAnswer(0);
         // Committing 0 triggers the broadcast warning. After No, destId must keep its earlier
         // nonzero value.
         ASSERT_EQ(TestCommitValue(mainPanel, MAIN_DEST_ID, 0.0), 0);
         EXPECT_NE(comMgr.destId, 0);
     }},
    {"EraseEventLog", "Event Log", "No",
     [](Confirmations *) {
         // Adds one entry to the event log, so a list left non-empty after No shows that nothing
         // was erased.
         SendStat(LOG_INFO, "kept", 0, 0);
         TestQueuePopupAnswer(0);
         ASSERT_EQ(TestClick(historyHandle, HIST_ERASE), 0);
         int count = 0;
         GetNumListItems(historyHandle, HIST_LIST, &count);
         EXPECT_GT(count, 0);
     }},
};

TEST_P(Confirmations, EnterPressesTheSafeAnswer) {
    const Question &q = GetParam();
    StartReceiver(SimReceiver());
    // A nonzero destination beforehand, so the broadcast question has a value to keep.
    comMgr.destId = 5;
    SetCtrlVal(mainPanel, MAIN_DEST_ID, 5);
    q.ask(this);

    const PopupRecord *asked = nullptr;
    // Keeps the last confirm popup recorded, which is the question this case leads up to.
    for (const PopupRecord &p : TestPopups())
        if (p.kind == "confirm")
            asked = &p;
    ASSERT_NE(asked, nullptr) << "no question was asked";
    EXPECT_EQ(asked->title, q.title);
    EXPECT_EQ(asked->defaultButton, q.defaultButton) << asked->text;
    // Answering No must leave the unit without a single received frame.
    EXPECT_TRUE(SimReceived(sim_).empty()) << "No sent something to the unit";
}

INSTANTIATE_TEST_SUITE_P(Questions, Confirmations, ::testing::ValuesIn(kQuestions),
                         [](const ::testing::TestParamInfo<Question> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
