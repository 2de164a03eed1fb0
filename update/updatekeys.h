// The maker's public keys that an update's manifest must be signed by.
//
// Two places hold them, and their keys add up:
// - the shipped keyring: the folder "keyring" beside the program (installed
//   read-only with it, filled at build time from the KV520_UPDATE_KEYS
//   option); every file in it holds keys, one a line, in base64 ('#' starts a
//   comment line);
// - the user's settings file: PublicKey, PublicKey2 ... PublicKey9 in its
//   [Update] group.
//
// A key setting that cannot be read makes the whole set "broken", never
// "no key": a format error anywhere in a settings file that mentions a key,
// a PublicKey line outside [Update] or in a group spelt in another case, a
// name in another case or a number out of range, a key named twice, an
// empty value, a list (a comma), bad base64, a wrong length, an unreadable
// file; and a settings file kept aside as KV520.ini.corrupt whose [Update]
// group names keys, until the user mends or removes it.
#pragma once

#include "platform/verify.h"

#include <array>
#include <string>
#include <vector>

typedef std::array<unsigned char, ED25519_KEY_SIZE> MakerKey;

struct MakerKeys {
    std::vector<MakerKey> keys;
    bool broken = false;
    // When broken: what cannot be read, naming the setting or file, as a
    // sentence part ("the setting PublicKey2 in the [Update] group of
    // /home/u/.config/Torva/KV520.ini is not ...").
    std::string problem;
};

// Reads both places. Never fails: trouble is reported in *keys.
void ReadMakerKeys(MakerKeys *keys);

// Reads the [Update] group of settings text (for the file at path, named
// in messages) into keys. Exposed for tests and fuzzing.
void ReadKeySettings(const std::string &text, const std::string &path, MakerKeys *keys);

// Tests only: the keyring folder to read instead of the one beside the
// program (null: back to that one). The program never calls it, so no
// setting or environment variable can point it at other keys.
void TestSetKeyringFolder(const char *folder);
