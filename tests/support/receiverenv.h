// Fixture for tests that work a receiver's buttons: the program's panels
// loaded as start-up loads them, and a simulated receiver on a pty bound to
// COM1, with the main panel in the receiver-ready state.
#pragma once

#include "testenv.h"

#include "app/kv520.h"
#include "app/unit.h"
#include "comms/comms.h"
#include "history/histbuf.h"
#include "platform/cvi.h"
#include "platform/testapi.h"
#include "sim.h"
#include "ui_ids.h"

#include <cstdlib>
#include <string>
#include <vector>

class ReceiverEnv : public TestEnv {
  protected:
    void TearDown() override {
        StopSimulatedUnit(sim_, comMgr.comPort);
        TestEnv::TearDown();
    }

    // Starts the simulated unit, loads the panels and opens COM1 on it.
    void StartReceiver(const SimConfig &config) {
        sim_ = SimStart(config);
        ASSERT_NE(sim_, nullptr);
        setenv("KV520_COM1", SimDevice(sim_).c_str(), 1);
        comMgr.comPort = 1;
        mainPanel = LoadPanel(0, "kv520.uir", MAIN);
        ASSERT_GT(mainPanel, 0);
        historyHandle = LoadPanel(0, "history.uir", HIST);
        ASSERT_GT(historyHandle, 0);
        magicmsg__ = LoadPanel(mainPanel, "kv520.uir", MSG);
        ASSERT_GT(magicmsg__, 0);
        settingsPanel = LoadPanel(0, "kv520.uir", SETTINGS);
        ASSERT_GT(settingsPanel, 0);
        InitHistoryViewer(1, 0);
        DisplayPanel(mainPanel);
        ASSERT_EQ(OpenTheComport(comMgr.comPort, 115200), 0);
        comMgr.isReceiver = 1;
        DisableFind(0);
        TestClearPopups();
        TestResetDelayed();
    }

    // The event log as the user reads it (without the colour escapes).
    std::vector<std::string> LogLines() const { return EventLogLines(); }

    // The text of the last magic message shown.
    std::string MagicText() const {
        char text[200] = "";
        GetCtrlVal(magicmsg__, MSG_TEXT, text);
        return text;
    }

    bool Dimmed(int control) const {
        int dimmed = -1;
        GetCtrlAttribute(mainPanel, control, ATTR_DIMMED, &dimmed);
        return dimmed == 1;
    }

    // Popups as (kind, title, text), in the order the user saw them.
    static std::vector<std::vector<std::string>> Popups() {
        std::vector<std::vector<std::string>> seen;
        for (const PopupRecord &p : TestPopups())
            seen.push_back({p.kind, p.title, p.text});
        return seen;
    }

    Sim *sim_ = nullptr;
};
