#include "app/callbacks.h"

#include "app/memory.h"
#include "platform/userint.h"

namespace {
struct Binding {
    const char *name;
    CtrlCallbackPtr fn;
};

// One line per callback named in a panel.
const Binding kBindings[] = {
    {"MemCB", MemCB},
    {"EraseCB", EraseCB},
    {"CalibrationSet", CalibrationSet},
    {"CalibrationReset", CalibrationReset},
    {nullptr, nullptr},
};
} // namespace

void RegisterProgramCallbacks(void) {
    for (const Binding &b : kBindings)
        if (b.name)
            RegisterCallback(b.name, b.fn);
}
