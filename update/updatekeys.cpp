// The maker's public keys (updatekeys.h). The settings file is read here
// line by line rather than through the settings store: the store forgives
// what must not be forgiven for a key (a broken header elsewhere, a group in
// another case, a repeated name), and every such forgiveness would turn a
// key the user set into "no key".
#include "update/updatekeys.h"

#include "platform/busy.h"
#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

const char kKeyringFolderName[] = "keyring";
const char kGroup[] = "Update";
const char kKeyName[] = "PublicKey";
enum { kMaxKeySettings = 9 };
// A keyring or settings file larger than this is not one.
enum { kMaxFileSize = 1 << 20 };

std::string keyringOverride;
bool keyringOverridden = false;

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return "";
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

std::string Lower(std::string s) {
    for (char &c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

void Broken(MakerKeys *keys, const std::string &problem) {
    if (!keys->broken) { // the first problem is the one named
        keys->broken = true;
        keys->problem = problem;
    }
}

// 1: read; 0: no such file; -1: cannot be read (errno in *error).
int ReadWholeFile(const std::string &path, std::string *text, int *error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = errno;
        return errno == ENOENT ? 0 : -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) {
        *error = S_ISREG(st.st_mode) ? EFBIG : EISDIR;
        return -1;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = errno ? errno : EACCES;
        return -1;
    }
    std::stringstream ss;
    ss << in.rdbuf();
    *text = ss.str();
    return 1;
}

// A key's text: one pair of double quotes (the settings store's way of
// writing a value with '=' in it) is taken off. Empty when it is a usable
// key, else why not.
std::string DecodeKey(std::string value, MakerKey *key) {
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
    if (value.empty())
        return "is empty";
    if (value.find(',') != std::string::npos)
        return "holds a list (a comma); give each key a setting of its own";
    unsigned char raw[ED25519_KEY_SIZE + 1];
    int n = DecodeBase64(value.c_str(), raw, sizeof raw);
    if (n < 0)
        return "is not base64";
    if (n != ED25519_KEY_SIZE)
        return "is not an Ed25519 public key (32 bytes in base64; it holds " + std::to_string(n) +
               ")";
    std::copy(raw, raw + ED25519_KEY_SIZE, key->begin());
    return "";
}

// "PublicKey" -> 1, "PublicKey2".."PublicKey9" -> 2..9; 0 for anything else.
int KeyNumber(const std::string &name) {
    if (name == kKeyName)
        return 1;
    if (name.size() == std::strlen(kKeyName) + 1 && name.compare(0, 9, kKeyName) == 0 &&
        name.back() >= '2' && name.back() <= '0' + kMaxKeySettings)
        return name.back() - '0';
    return 0;
}

void ReadKeyringFile(const std::string &path, MakerKeys *keys) {
    std::string text;
    int error = 0;
    if (ReadWholeFile(path, &text, &error) <= 0) {
        Broken(keys,
               "the maker's key file " + path + " cannot be read (" + std::strerror(error) + ")");
        return;
    }
    std::istringstream in(text);
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        line = Trim(line);
        if (line.empty() || line[0] == '#')
            continue;
        MakerKey key;
        std::string why = DecodeKey(line, &key);
        if (!why.empty()) {
            Broken(keys, "line " + std::to_string(number) + " of the maker's key file " + path +
                             " " + why);
            return;
        }
        keys->keys.push_back(key);
    }
}

void ReadKeyring(MakerKeys *keys) {
    std::string folder =
        keyringOverridden ? keyringOverride : ProgramFolder() + "/" + kKeyringFolderName;
    DIR *dir = opendir(folder.c_str());
    if (!dir) {
        if (errno != ENOENT)
            Broken(keys, "the maker's keyring " + folder + " cannot be read (" +
                             std::strerror(errno) + ")");
        return;
    }
    std::vector<std::string> names;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names)
        ReadKeyringFile(folder + "/" + name, keys);
}

// Whether settings text names a key anywhere, in any case.
bool MentionsKey(const std::string &text) {
    return Lower(text).find(Lower(kKeyName)) != std::string::npos;
}

} // namespace

void ReadKeySettings(const std::string &text, const std::string &path, MakerKeys *keys) {
    const std::string file = " of " + path;
    const bool mentionsKey = MentionsKey(text);
    std::istringstream in(text);
    std::string group;
    bool seen[kMaxKeySettings + 1] = {};
    int number = 0;
    for (std::string raw; std::getline(in, raw);) {
        ++number;
        const std::string line = Trim(raw);
        const std::string where = "line " + std::to_string(number) + file;
        if (line.empty() || line[0] == ';' || line[0] == '#')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']') {
                if (mentionsKey)
                    Broken(keys, where + " is a broken group header (" + line +
                                     "), so the maker's keys cannot be read");
                continue;
            }
            group = line.substr(1, line.size() - 2);
            continue;
        }
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            if (mentionsKey)
                Broken(keys, where + " is not \"name=value\", so the maker's keys cannot be read");
            continue;
        }
        const std::string name = Trim(line.substr(0, eq));
        const std::string value = Trim(line.substr(eq + 1));
        if (!MentionsKey(name))
            continue;
        if (Lower(group) != Lower(kGroup)) {
            Broken(keys, "the setting " + name + " on " + where + " stands outside the [" + kGroup +
                             "] group");
            continue;
        }
        if (group != kGroup) {
            Broken(keys, "the group [" + group + "]" + file + " must be written [" + kGroup +
                             "] for its setting " + name + " to be read");
            continue;
        }
        const int n = KeyNumber(name);
        if (n == 0) {
            Broken(keys, "the setting " + name + " in the [" + kGroup + "] group" + file +
                             " is not one of PublicKey, PublicKey2 ... PublicKey9");
            continue;
        }
        if (seen[n]) {
            Broken(keys, "the setting " + name + " in the [" + kGroup + "] group" + file +
                             " is given twice");
            continue;
        }
        seen[n] = true;
        MakerKey key;
        const std::string why = DecodeKey(value, &key);
        if (!why.empty()) {
            Broken(keys,
                   "the setting " + name + " in the [" + kGroup + "] group" + file + " " + why);
            continue;
        }
        keys->keys.push_back(key);
    }
}

void ReadMakerKeys(MakerKeys *keys) {
    *keys = MakerKeys();
    ReadKeyring(keys);
    const std::string path = SettingsFilePath();
    std::string text;
    int error = 0;
    int read = ReadWholeFile(path, &text, &error);
    if (read < 0)
        Broken(keys, "the settings file " + path + " cannot be read (" + std::strerror(error) +
                         "), so the maker's keys in it cannot be read");
    else if (read > 0)
        ReadKeySettings(text, path, keys);

    // A settings file kept aside after a format error: its keys were the
    // user's, and they are not in force until it is mended or removed.
    const std::string kept = path + ".corrupt";
    std::string keptText;
    if (ReadWholeFile(kept, &keptText, &error) > 0) {
        MakerKeys aside;
        ReadKeySettings(keptText, kept, &aside);
        if (aside.broken || !aside.keys.empty())
            Broken(keys, "the settings file " + kept +
                             ", kept aside after a format error, names maker's keys in its [" +
                             kGroup + "] group; mend it and put it back, or remove it");
    }
}

void TestSetKeyringFolder(const char *folder) {
    keyringOverridden = folder != nullptr;
    keyringOverride = folder ? folder : "";
}
