// Fixture for the unit operations: the real panels loaded offscreen, the
// event log started, and a simulated unit on a pty bound to COM1.
#pragma once

#include "testenv.h"

#include "app/kv520.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"

#include <QApplication>
#include <QWidget>

#include <cstdlib>
#include <string>
#include <vector>

class UnitEnv : public TestEnv {
  protected:
    void SetUp() override {
        TestEnv::SetUp();
        mainPanel = LoadPanel(0, "kv520.uir", MAIN);
        ASSERT_GT(mainPanel, 0);
        historyHandle = LoadPanel(0, "history.uir", HIST);
        ASSERT_GT(historyHandle, 0);
        magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
        settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
        ASSERT_GT(settingsPanel, 0);
        InitHistoryViewer(1, 0);
        DisplayPanel(mainPanel);
        comMgr.comPort = 1;
    }
    void TearDown() override {
        StopSimulatedUnit(sim_, comMgr.comPort);
        TestEnv::TearDown();
    }

    // Starts the simulated unit and binds it to COM1.
    void StartUnit(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        setenv("KV520_COM1", SimDevice(sim_).c_str(), 1);
    }

    void Click(const char *name) { ASSERT_EQ(TestClick(mainPanel, TestCtrlId(name)), 0) << name; }

    // Reads the unit (the Read button) and forgets the popups and frames so far.
    void ReadOk() {
        Click("MAIN_READ");
        ASSERT_TRUE(TestPopups().empty()) << TestPopups()[0].title << ": " << TestPopups()[0].text;
        TestClearPopups();
        SimClearFrames(sim_);
    }

    static bool Dimmed(int panel, int control) {
        int dimmed = -1;
        EXPECT_GE(GetCtrlAttribute(panel, control, ATTR_DIMMED, &dimmed), 0);
        return dimmed == 1;
    }

    enum State { kBusy, kNoUnit, kTransmitterReady, kReceiverReady };
    // Checks one member of every enablement group.
    static void ExpectState(State state) {
        bool busy = state == kBusy;
        bool ready = state == kTransmitterReady || state == kReceiverReady;
        EXPECT_EQ(Dimmed(mainPanel, MAIN_READ), busy);
        EXPECT_EQ(Dimmed(mainPanel, MAIN_SETTINGS), busy);
        EXPECT_EQ(Dimmed(mainPanel, MAIN_PROGRAM), !ready);
        EXPECT_EQ(Dimmed(mainPanel, MAIN_FREQUENCY), !ready);
        EXPECT_EQ(Dimmed(mainPanel, MAIN_SOURCE_ID), state != kTransmitterReady);
        EXPECT_EQ(Dimmed(mainPanel, MAIN_TEMPERATURE), state != kTransmitterReady);
        EXPECT_EQ(Dimmed(mainPanel, MAIN_UPLOAD), state != kReceiverReady);
        EXPECT_EQ(Dimmed(mainPanel, MAIN_CAL_REF33), state != kReceiverReady);
        EXPECT_EQ(comMgr.linkReady, state == kNoUnit ? 0 : 1);
    }

    static int IntVal(int control) {
        int v = -12345;
        EXPECT_GE(GetCtrlVal(mainPanel, control, &v), 0);
        return v;
    }
    static double DoubleVal(int control) {
        double v = -12345;
        EXPECT_GE(GetCtrlVal(mainPanel, control, &v), 0);
        return v;
    }
    static std::string TextVal(int control) {
        char text[256] = "";
        EXPECT_GE(GetCtrlVal(mainPanel, control, text), 0);
        return text;
    }

    // The frequency list as (label, value) pairs.
    static std::vector<std::pair<std::string, int>> FrequencyList() {
        std::vector<std::pair<std::string, int>> items;
        int count = 0;
        GetNumListItems(mainPanel, MAIN_FREQUENCY, &count);
        for (int i = 0; i < count; ++i) {
            char label[64] = "";
            int value = -1;
            GetLabelFromIndex(mainPanel, MAIN_FREQUENCY, i, label);
            GetValueFromIndex(mainPanel, MAIN_FREQUENCY, i, &value);
            items.emplace_back(label, value);
        }
        return items;
    }

    // The main window's title as the window manager shows it.
    static std::string MainTitle() {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->objectName() == "MAIN" || w->findChild<QWidget *>("MAIN_READ"))
                return w->windowTitle().toStdString();
        return "";
    }

    // Lines of the event log as shown (without the colour escape).
    static std::vector<std::string> LogLines() { return EventLogLines(); }
    // Number of log lines that contain the text.
    static int LogCount(const std::string &text) {
        int n = 0;
        for (const std::string &line : LogLines())
            if (line.find(text) != std::string::npos)
                ++n;
        return n;
    }

    static std::string PopupList() {
        std::string all;
        for (const PopupRecord &p : TestPopups())
            all += "[" + p.kind + "|" + p.title + "|" + p.text + "] ";
        return all;
    }

    Sim *sim_ = nullptr;
};
