// User notifications: message box, magic message, sound.
#pragma once

#include <cstdint>

void MyMessageBox(const char *title, const char *message, bool log, int level);
void DisplayMagicMsg(const char *message, double seconds);
void HideMagicMsg(void);
int16_t PlaySoundEx(const char *fileName, int16_t async, int16_t loop, int16_t useDefault,
                    int16_t stopCurrent);
