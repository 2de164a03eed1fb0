// Persistent settings: COM port, log panel shown, sound.
#pragma once

void GetStartUpParms(void);
void SaveStartUpParms(void);
