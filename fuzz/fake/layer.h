// A stand-in for the run-time layer, linked into the fuzz targets in place of
// the real one: controls, lists, popups and the serial port kept in memory,
// so that the program's own parsers and loaders run without a display or a
// device, and a target can check what the user would have seen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct FakeItem {
    std::string label;
    int value;
};

// One control of one panel, as the program last set it.
struct FakeControl {
    std::vector<FakeItem> items;    // list and ring entries, in order
    int index = -1;                 // selected entry
    bool hasValue = false;          // a value was set
    double number = 0.0;            // last numeric value
    std::string text;               // last text value
    std::vector<std::string> texts; // every text value, in order
    std::map<int, int> attributes;
};

struct FakePopup {
    std::string title;
    std::string text;
};

// ---- user interface ----------------------------------------------------------

// Forgets every panel, control and popup. Panels loaded from now on get the
// handles 1, 2, ...
void FakeUiReset(void);
FakeControl &FakeCtrl(int panel, int control);
// Title of a panel, "" when never set.
std::string FakePanelTitle(int panel);
// Message popups shown, in order.
const std::vector<FakePopup> &FakePopups(void);
// Answer of ConfirmPopup (1 Yes, 0 No).
void FakeSetConfirmAnswer(int answer);
// What FileSelectPopup answers: the path (empty: cancelled). The name it
// offered is kept for the target to check.
void FakeSetFileChoice(const std::string &path);
std::string FakeOfferedFileName(void);
int FakeFileSelectCount(void);

// ---- serial port -------------------------------------------------------------

// What the unit sends, as one script. Bytes arrive as written, except that
// 0xFF introduces an event: FF 00 a pause (the read under way times out with
// what it has), FF 01 a read error, FF 02 the device vanishing (every later
// read fails), FF FF one byte 0xFF; any other byte after FF leaves that FF a
// plain byte. After the script the unit stays silent.
void FakeSerialSetScript(const uint8_t *data, size_t size);
// Bytes handed to the program so far, in order.
const std::vector<uint8_t> &FakeSerialDelivered(void);
// Number of ComRd calls so far.
int FakeSerialReads(void);
