// Time, delays and sounds of the run-time layer.
#pragma once

// Blocks for the given time without running callbacks (no timers, no input,
// no idle events). What is on screen is painted first, so a message shown
// just before stays visible. Tests scale the time (TestSetDelayScale). Ends
// early when the program's wait hook says so (waits.h).
void Delay(double seconds);
void CVI_Beep(void);
// Local date and time. 0 on success.
int GetSystemDate(int *month, int *day, int *year);
int CVI_GetSystemTime(int *hours, int *minutes, int *seconds);

// Plays a WAV file (looked up as given, then beside the program, then in the
// loaded .uir bundles). Flags as sndPlaySoundA: 0x1 async, 0x2 no default
// sound, 0x8 loop, 0x10 do not stop a playing sound. Returns nonzero when
// the sound started (the file was found; without an audio device it plays
// silently). Unlike the original it never blocks, even without SND_ASYNC,
// and there is no default sound: a missing file stays silent and gives 0. A
// null or empty name stops the sound playing.
// The player is a module beside the program (libkv520sound.so), loaded on the
// first sound; that first sound starts on the next turn of the event loop,
// and a stop or another sound asked for before then takes its place. Without
// the module every sound stays silent and gives 0, and a warning says why
// once; a module file that is there but does not load is found out on that
// turn, so only the first sound gives nonzero.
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
