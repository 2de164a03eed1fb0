#include "app/callbacks.h"

#include "app/kv520.h"
#include "history/histbuf.h"

#include "platform/userint.h"

namespace {
struct Binding {
    const char *name;
    CtrlCallbackPtr fn;
};

// One line per callback named in a panel.
const Binding kBindings[] = {
    {"AppTimer", AppTimer},
    {"QuitCB", QuitCB},
    {"MainCallback", MainCallback},
    {"MainPanelCB", MainPanelCB},
    {"StatusCenterTimer", StatusCenterTimer},
};
} // namespace

void RegisterProgramCallbacks(void) {
    for (const Binding &b : kBindings)
        if (b.name)
            RegisterCallback(b.name, b.fn);
}
