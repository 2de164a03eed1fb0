// Time, delays and sounds of the run-time layer.
#pragma once

// Blocks for the given time without running callbacks. What is on screen is
// painted first, so a message shown just before stays visible.
void Delay(double seconds);
void CVI_Beep(void);
// Local date and time. 0 on success.
int GetSystemDate(int *month, int *day, int *year);
int CVI_GetSystemTime(int *hours, int *minutes, int *seconds);

// Plays a WAV file (looked up as given, then beside the program, then in the
// loaded .uir bundles). Flags as sndPlaySoundA: 0x1 async, 0x2 no default
// sound, 0x8 loop, 0x10 do not stop a playing sound. Returns nonzero when
// the sound started. Never blocks; a missing file stays silent.
enum {
    SND_SYNC = 0x0000,
    SND_ASYNC = 0x0001,
    SND_NODEFAULT = 0x0002,
    SND_LOOP = 0x0008,
    SND_NOSTOP = 0x0010,
};
int sndPlaySoundA(const char *fileName, unsigned flags);
// Silences the PC speaker (and any sound started by sndPlaySoundA).
void StopPCSound(void);
