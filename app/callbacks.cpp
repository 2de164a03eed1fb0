#include "app/callbacks.h"

#include "platform/userint.h"
#include "update/ftpint.h"

namespace {
struct Binding {
    const char *name;
    CtrlCallbackPtr fn;
};

// One line per callback named in a panel.
const Binding kBindings[] = {
    {"CheckUpdates", CheckUpdates},
    {"Exit", Exit},
    {"Download2", Download2},
    {nullptr, nullptr},
};
} // namespace

void RegisterProgramCallbacks(void) {
    for (const Binding &b : kBindings)
        if (b.name)
            RegisterCallback(b.name, b.fn);
}
