#include "app/callbacks.h"

#include "app/unit.h"
#include "platform/userint.h"

namespace {
struct Binding {
    const char *name;
    CtrlCallbackPtr fn;
};

// One line per callback named in a panel.
const Binding kBindings[] = {
    {nullptr, nullptr},
    // Unit operations.
    {"ReadCB", ReadCB},
    {"ProgramCB", ProgramCB},
    {"SIDSelect", SIDSelect},
    {"DIDSelect", DIDSelect},
    {"IntervalSelect", IntervalSelect},
    {"FreqSelect", FreqSelect},
    {"QuartzReadout", QuartzReadout},
};
} // namespace

void RegisterProgramCallbacks(void) {
    for (const Binding &b : kBindings)
        if (b.name)
            RegisterCallback(b.name, b.fn);
}
