// The user-interface and utility calls of the code under test, over controls
// kept in memory. Results follow the real layer's conventions (0 or a
// negative UIE code) where the callers look at them.
#include "fake/layer.h"

#include "platform/userint.h"
#include "platform/utility.h"

#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Controls are keyed by (panel, control) and made on first touch, because std::map's operator[]
// inserts a default FakeControl; FakeCtrl and Find both rely on this.
std::map<std::pair<int, int>, FakeControl> controls;
std::map<int, std::string> titles;
std::vector<FakePopup> popups;
// Handle the next LoadPanel returns; every handle below it counts as loaded, so a discarded panel
// stays valid until FakeUiReset.
int nextPanel = 1;
// Yes until a target sets otherwise; FakeUiReset puts it back to 1.
int confirmAnswer = 1;
std::string fileChoice;
std::string offeredFileName;
int fileSelects = 0;

bool ValidPanel(int panel) {
    return panel > 0 && panel < nextPanel;
}

// Null only when the panel was never loaded; otherwise the control is created if new, and the
// pointer stays good because map nodes do not move when others are inserted.
FakeControl *Find(int panel, int control) {
    if (!ValidPanel(panel))
        return nullptr;
    return &controls[{panel, control}];
}

// The first item with an equal value is selected: with item values 5, 7, 7 and value 7 the index
// becomes 1. With no equal item the index keeps its old value.
void SetNumber(FakeControl *c, double value) {
    c->hasValue = true;
    c->number = value;
    // A ring shows the entry whose value it is given.
    for (size_t i = 0; i < c->items.size(); ++i)
        if (c->items[i].value == value) {
            c->index = static_cast<int>(i);
            break;
        }
}

// As the real layer: never cuts a UTF-8 character in two.
void CopyBounded(const std::string &text, char *out, size_t size) {
    // Callers pass size of at least 1. Example: "ab" then a two-byte character (4 bytes) into size
    // 4 gives n = 3, which lands on a continuation byte, so n drops to 2 and "ab" is copied.
    size_t n = text.size();
    if (n > size - 1) {
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
            --n;
    }
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

} // namespace

// After this the next LoadPanel returns 1 again, so handles from an earlier run stop being valid.
void FakeUiReset(void) {
    controls.clear();
    titles.clear();
    popups.clear();
    nextPanel = 1;
    confirmAnswer = 1;
    fileChoice.clear();
    offeredFileName.clear();
    fileSelects = 0;
}

// No panel check here, unlike Find: a target may read a control the program never touched and gets
// an empty one.
FakeControl &FakeCtrl(int panel, int control) {
    return controls[{panel, control}];
}

std::string FakePanelTitle(int panel) {
    auto it = titles.find(panel);
    return it == titles.end() ? "" : it->second;
}

const std::vector<FakePopup> &FakePopups(void) {
    return popups;
}

void FakeSetConfirmAnswer(int answer) {
    confirmAnswer = answer;
}

void FakeSetFileChoice(const std::string &path) {
    fileChoice = path;
}

std::string FakeOfferedFileName(void) {
    return offeredFileName;
}

int FakeFileSelectCount(void) {
    return fileSelects;
}

// ---- panels ------------------------------------------------------------------

int LoadPanel(int, const char *, int) {
    // The file and resource are ignored; each call hands out a new handle by post-increment.
    return nextPanel++;
}

// The panel's controls and title are kept.
int DiscardPanel(int panel) {
    return ValidPanel(panel) ? 0 : UIEInvalidPanel;
}

int InstallPopup(int panel) {
    return ValidPanel(panel) ? 0 : UIEInvalidPanel;
}

int RemovePopup(int) {
    return 0;
}

int SetPanelAttribute(int panel, int attribute, const char *value) {
    if (!ValidPanel(panel))
        return UIEInvalidPanel;
    // Only the title is recorded; other attributes are accepted and dropped, and a null title is
    // stored as "".
    if (attribute == ATTR_TITLE)
        titles[panel] = value ? value : "";
    return 0;
}

// ---- values and attributes -----------------------------------------------------

int SetCtrlVal(int panel, int control, int value) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    SetNumber(c, value);
    return 0;
}

int SetCtrlVal(int panel, int control, double value) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    SetNumber(c, value);
    return 0;
}

int SetCtrlVal(int panel, int control, const char *value) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    // A text value leaves number and index as they were; both kinds are kept side by side.
    c->hasValue = true;
    c->text = value ? value : "";
    c->texts.push_back(c->text);
    return 0;
}

// The number is truncated toward zero, and a control only ever given text reads 0.
int GetCtrlVal(int panel, int control, int *value) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    if (!value)
        return UIEInvalidValue;
    *value = static_cast<int>(c->number);
    return 0;
}

// Nothing is ever dimmed here.
int GetCtrlAttribute(int panel, int, int, int *value) {
    if (!ValidPanel(panel))
        return UIEInvalidPanel;
    *value = 0;
    return 0;
}

int SetCtrlAttribute(int panel, int control, int attribute, int value) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    // A later value for the same attribute replaces the earlier one; reading an attribute never
    // set yields 0 through operator[].
    c->attributes[attribute] = value;
    return 0;
}

// ---- lists -----------------------------------------------------------------------

int InsertListItem(int panel, int control, int index, const char *label, int value) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    int count = static_cast<int>(c->items.size());
    // Both -1 and index == count append; with 3 items an index of 5 is out of range.
    if (index == -1)
        index = count;
    if (index < 0 || index > count)
        return UIEIndexOutOfRange;
    c->items.insert(c->items.begin() + index, FakeItem{label ? label : "", value});
    return 0;
}

int DeleteListItem(int panel, int control, int index, int count) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    int total = static_cast<int>(c->items.size());
    if (index < 0 || index >= total)
        return UIEIndexOutOfRange;
    // A negative count, or one past the end, deletes to the end: with 5 items, index 3 and count 4
    // become count 2, removing items 3 and 4.
    if (count < 0 || index + count > total)
        count = total - index;
    // The selected index is not moved, so it can point past the remaining items.
    c->items.erase(c->items.begin() + index, c->items.begin() + index + count);
    return 0;
}

int ClearListCtrl(int panel, int control) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    c->items.clear();
    // Clearing drops the selection too, so a later SetCtrlVal reselects only by matching a new
    // item.
    c->index = -1;
    return 0;
}

int GetNumListItems(int panel, int control, int *count) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    if (!count)
        return UIEInvalidValue;
    *count = static_cast<int>(c->items.size());
    return 0;
}

int GetLabelFromIndexStr(int panel, int control, int index, char *label, size_t size) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    if (index < 0 || index >= static_cast<int>(c->items.size()))
        return UIEIndexOutOfRange;
    // Checked in this order: panel, index, then buffer, so a bad index is reported before a
    // missing buffer.
    if (!label || size == 0)
        return UIEBufferTooSmall;
    CopyBounded(c->items[static_cast<size_t>(index)].label, label, size);
    return 0;
}

int SetCtrlIndex(int panel, int control, int index) {
    FakeControl *c = Find(panel, control);
    if (!c)
        return UIEInvalidPanel;
    if (index < 0 || index >= static_cast<int>(c->items.size()))
        return UIEIndexOutOfRange;
    c->index = index;
    return 0;
}

// ---- popups, cursor, events --------------------------------------------------------

int MessagePopup(const char *title, const char *message) {
    // Kept in order for FakePopups; a null title or message is stored as "".
    popups.push_back({title ? title : "", message ? message : ""});
    return 0;
}

int ConfirmPopup(const char *, const char *) {
    // Both confirm popups give the same scripted answer, whatever they ask.
    return confirmAnswer;
}

int ConfirmDestructivePopup(const char *, const char *) {
    return confirmAnswer;
}

bool EndTaskRequested(void) {
    return false;
}

int EndTaskWakeDescriptor(void) {
    return -1;
}

int FileSelectPopupStr(const char *, const char *defaultFileSpec, const char *, const char *, int,
                       int, int, int, int, char *pathName, size_t pathSize) {
    // Counted and recorded before any buffer check, so a call that fails still counts as one
    // dialog shown.
    ++fileSelects;
    offeredFileName = defaultFileSpec ? defaultFileSpec : "";
    if (!pathName || pathSize == 0)
        return UIEBufferTooSmall;
    pathName[0] = '\0';
    // An empty choice means the user cancelled; pathName is then left as "".
    if (fileChoice.empty())
        return VAL_NO_FILE_SELECTED;
    // The path must fit with its terminator: a 10-byte path needs pathSize 11.
    if (fileChoice.size() >= pathSize)
        return UIEBufferTooSmall;
    memcpy(pathName, fileChoice.c_str(), fileChoice.size() + 1);
    return VAL_NEW_FILE_SELECTED;
}

int SetMouseCursor(int) {
    return 0;
}

int ProcessSystemEvents(void) {
    return 0;
}

int ProcessDrawEvents(void) {
    return 0;
}

// A picture ring without pictures: the frame cannot be read, so a wait for a
// frame ends at once.
int AnimateCtrl_ConvertFromPictRing(int panel, int) {
    return ValidPanel(panel) ? 0 : UIEInvalidPanel;
}

int AnimateCtrl_SetAttribute(int panel, int, int, int) {
    return ValidPanel(panel) ? 0 : UIEInvalidPanel;
}

int AnimateCtrl_SetAttribute(int panel, int, int, double) {
    return ValidPanel(panel) ? 0 : UIEInvalidPanel;
}

int AnimateCtrl_GetAttribute(int, int, int, int *) {
    // Every attribute read fails, which is how a wait for a frame ends at once.
    return UIEInvalidAttribute;
}

// ---- utility ---------------------------------------------------------------------------

void Delay(double) {}

void CVI_Beep(void) {}

// Fixed date and time, the same on every call and every run.
int GetSystemDate(int *month, int *day, int *year) {
    *month = 1;
    *day = 2;
    *year = 2024;
    return 0;
}

int CVI_GetSystemTime(int *hours, int *minutes, int *seconds) {
    *hours = 3;
    *minutes = 4;
    *seconds = 5;
    return 0;
}
