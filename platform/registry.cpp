// Registry helpers over the INI settings file and the port table.
#include "registry.h"

#include "porttable.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QString>

#include <cstring>
#include <map>
#include <memory>

namespace {

const char kSettingsKey[] = "SOFTWARE\\Torva\\KV520";
const char kSerialCommKey[] = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

QString ConfigHome() {
    QByteArray xdg = qgetenv("XDG_CONFIG_HOME");
    if (!xdg.isEmpty())
        return QString::fromLocal8Bit(xdg);
    return QDir::homePath() + "/.config";
}

QString IniPath() {
    return ConfigHome() + "/Torva/KV520.ini";
}

bool IsSettingsKey(const char *subkey) {
    return subkey && strcmp(subkey, kSettingsKey) == 0;
}
bool IsSerialCommKey(const char *subkey) {
    return subkey && strcmp(subkey, kSerialCommKey) == 0;
}

std::unique_ptr<QSettings> OpenIni() {
    return std::make_unique<QSettings>(IniPath(), QSettings::IniFormat);
}

// A DWORD is stored as decimal text; anything else is a value of another type.
bool ParseDword(const QVariant &v, unsigned int *out) {
    if (v.typeId() != QMetaType::QString && v.typeId() != QMetaType::QByteArray)
        return false;
    QString s = v.toString().trimmed();
    if (s.isEmpty() || s.size() > 10)
        return false;
    for (QChar c : s)
        if (!c.isDigit() || c.unicode() > 127)
            return false;
    bool ok = false;
    qulonglong n = s.toULongLong(&ok);
    if (!ok || n > 0xFFFFFFFFull)
        return false;
    *out = static_cast<unsigned int>(n);
    return true;
}

// True when the file holds control bytes that no settings file has (NULs
// from a crash or a bad disk, binary junk).
bool HasBinaryBytes(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = f.read(1 << 20);
    for (char c : data)
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\n' && c != '\r') ||
            c == 0x7f)
            return true;
    return false;
}

// Qt parses a settings file once and serves every later QSettings on it from
// that parse while the file's size and time stay the same, and only the
// QSettings that parsed it reports a format error. The verdict is kept here
// for as long, so that every reader sees it.
bool HasFormatError(const QSettings &ini) {
    struct Verdict {
        qint64 size;
        QDateTime modified;
    };
    static std::map<QString, Verdict> unparsable;
    QFileInfo info(ini.fileName());
    if (ini.status() == QSettings::FormatError) {
        unparsable[info.absoluteFilePath()] = {info.size(), info.lastModified()};
        return true;
    }
    auto it = unparsable.find(info.absoluteFilePath());
    return it != unparsable.end() && it->second.size == info.size() &&
           it->second.modified == info.lastModified();
}

// Qt's INI reader accepts almost anything; a file whose value names are not
// plain names (binary junk, a stray text file) counts as unreadable.
bool LooksLikeSettings(QSettings &ini) {
    if (HasFormatError(ini))
        return false;
    if (HasBinaryBytes(ini.fileName()))
        return false;
    for (const QString &k : ini.childKeys())
        for (QChar c : k)
            if (c.unicode() > 127 || !(c.isLetterOrNumber() || c == '_' || c == '-' || c == '.'))
                return false;
    return true;
}

// The system's port list as the last query on its key saw it: one value per
// port, named by its device, whose data is "COMn <device>".
struct SerialCommValue {
    std::string name;
    std::string data;
};
std::vector<SerialCommValue> serialComm;
bool serialCommLooked = false;

void LookAtSerialPorts() {
    serialComm.clear();
    serialCommLooked = true;
    for (const PortEntry &p : CurrentPortTable())
        serialComm.push_back({p.device, "COM" + std::to_string(p.number) + " " + p.device});
}

// The settings key's group named by a subkey ("SOFTWARE\Torva\KV520\Ports"
// gives "Ports"), "" for the key itself; false for any other key.
bool SettingsGroup(const char *subkey, QString *group) {
    size_t len = strlen(kSettingsKey);
    if (!subkey || strncmp(subkey, kSettingsKey, len) != 0)
        return false;
    if (subkey[len] == '\0') {
        *group = "";
        return true;
    }
    if (subkey[len] != '\\' || !subkey[len + 1] || strchr(subkey + len + 1, '\\'))
        return false;
    *group = QString::fromUtf8(subkey + len + 1);
    return true;
}

// Makes the settings file writable as an INI file: its folder exists, and a
// file Qt could not parse is kept aside (Qt refuses to rewrite it) rather
// than lost for good. 0 or a negative code.
int PrepareIniForWrite() {
    QString path = IniPath();
    if (!QDir().mkpath(QFileInfo(path).absolutePath()))
        return kRegAccessDenied;
    {
        QSettings probe(path, QSettings::IniFormat);
        if (QFileInfo(path).isFile() && !LooksLikeSettings(probe)) {
            QFile::remove(path + ".corrupt");
            if (!QFile::rename(path, path + ".corrupt"))
                return kRegFormatError;
        }
    }
    QFileInfo info(path);
    if (info.exists() && (!info.isFile() || !info.isWritable()))
        return kRegAccessDenied;
    return 0;
}

int SyncStatus(QSettings &ini) {
    ini.sync();
    if (ini.status() == QSettings::AccessError)
        return kRegAccessDenied;
    if (ini.status() == QSettings::FormatError)
        return kRegFormatError;
    return 0;
}

void SetOut(int *p, int v) {
    if (p)
        *p = v;
}

} // namespace

const char *SettingsFilePath(void) {
    static std::string path;
    path = IniPath().toStdString();
    return path.c_str();
}

std::string ReadSettingString(const char *key) {
    if (!key || !QFileInfo::exists(IniPath()))
        return "";
    auto ini = OpenIni();
    if (ini->status() != QSettings::NoError)
        return "";
    QVariant v = ini->value(QString::fromUtf8(key));
    if (v.typeId() != QMetaType::QString)
        return "";
    return v.toString().toStdString();
}

int RegQueryInfoOnKey(int rootKey, const char *subkeyName, int *subkeys, int *values,
                      int *maxSubkeyLen, int *maxValueNameLen, int *maxValueLen) {
    if (rootKey != REGKEY_HKLM)
        return kRegKeyNotFound;
    if (IsSerialCommKey(subkeyName)) {
        LookAtSerialPorts();
        int nameLen = 0, dataLen = 0;
        for (const SerialCommValue &v : serialComm) {
            nameLen = std::max(nameLen, static_cast<int>(v.name.size()));
            dataLen = std::max(dataLen, static_cast<int>(v.data.size()) + 1);
        }
        SetOut(subkeys, 0);
        SetOut(values, static_cast<int>(serialComm.size()));
        SetOut(maxSubkeyLen, 0);
        SetOut(maxValueNameLen, nameLen);
        SetOut(maxValueLen, dataLen);
        return 0;
    }
    if (!IsSettingsKey(subkeyName))
        return kRegKeyNotFound;
    if (!QFileInfo(IniPath()).isFile())
        return kRegKeyNotFound;
    auto ini = OpenIni();
    // A file that is not an INI file at all counts as an empty key.
    bool garbage = !LooksLikeSettings(*ini);
    QStringList keys = garbage ? QStringList() : ini->childKeys();
    QStringList groups = garbage ? QStringList() : ini->childGroups();
    int nameLen = 0, groupLen = 0;
    for (const QString &k : keys)
        nameLen = std::max(nameLen, static_cast<int>(k.toUtf8().size()));
    for (const QString &g : groups)
        groupLen = std::max(groupLen, static_cast<int>(g.toUtf8().size()));
    SetOut(subkeys, static_cast<int>(groups.size()));
    SetOut(values, static_cast<int>(keys.size()));
    SetOut(maxSubkeyLen, groupLen);
    SetOut(maxValueNameLen, nameLen);
    SetOut(maxValueLen, 4);
    return 0;
}

int RegReadULong(int rootKey, const char *subkeyName, const char *valueName, unsigned int *value,
                 int bigEndian) {
    (void)bigEndian; // values are stored as numbers, not bytes
    if (rootKey != REGKEY_HKLM || !IsSettingsKey(subkeyName) || !QFileInfo(IniPath()).isFile())
        return kRegKeyNotFound;
    if (!valueName || !value)
        return kRegValueNotFound;
    auto ini = OpenIni();
    if (!LooksLikeSettings(*ini))
        return kRegFormatError;
    QString name = QString::fromUtf8(valueName);
    if (!ini->contains(name))
        return kRegValueNotFound;
    unsigned int n = 0;
    if (!ParseDword(ini->value(name), &n))
        return kRegWrongType;
    *value = n;
    return 0;
}

int RegWriteULong(int rootKey, const char *subkeyName, const char *valueName, unsigned int value,
                  int bigEndian) {
    (void)bigEndian;
    if (rootKey != REGKEY_HKLM || !IsSettingsKey(subkeyName) || !valueName || !*valueName)
        return kRegKeyNotFound;
    if (int error = PrepareIniForWrite())
        return error;
    auto ini = OpenIni();
    ini->setValue(QString::fromUtf8(valueName), QString::number(value));
    return SyncStatus(*ini);
}

int RegWriteString(int rootKey, const char *subkeyName, const char *valueName, const char *value) {
    QString group;
    if (rootKey != REGKEY_HKLM || !SettingsGroup(subkeyName, &group) || !valueName || !*valueName ||
        !value)
        return kRegKeyNotFound;
    if (int error = PrepareIniForWrite())
        return error;
    auto ini = OpenIni();
    if (!group.isEmpty())
        ini->beginGroup(group);
    ini->setValue(QString::fromUtf8(valueName), QString::fromUtf8(value));
    return SyncStatus(*ini);
}

int RegDeleteValue(int rootKey, const char *subkeyName, const char *valueName) {
    QString group;
    if (rootKey != REGKEY_HKLM || !SettingsGroup(subkeyName, &group) ||
        !QFileInfo(IniPath()).isFile())
        return kRegKeyNotFound;
    if (!valueName)
        return kRegValueNotFound;
    if (int error = PrepareIniForWrite())
        return error;
    auto ini = OpenIni();
    if (!group.isEmpty())
        ini->beginGroup(group);
    if (!ini->contains(QString::fromUtf8(valueName)))
        return kRegValueNotFound;
    ini->remove(QString::fromUtf8(valueName));
    return SyncStatus(*ini);
}

int RegEnumerateValue(int rootKey, const char *subkeyName, int index, char *valueName, int *nameLen,
                      unsigned char *data, int *dataLen, int *type) {
    if (rootKey != REGKEY_HKLM)
        return kRegKeyNotFound;
    std::string name, text;
    int valueType = REG_SZ;
    if (IsSerialCommKey(subkeyName)) {
        if (!serialCommLooked)
            LookAtSerialPorts();
        if (index < 0 || index >= static_cast<int>(serialComm.size()))
            return kRegIndexOutOfRange;
        name = serialComm[index].name;
        text = serialComm[index].data;
    } else if (IsSettingsKey(subkeyName) && QFileInfo(IniPath()).isFile()) {
        auto ini = OpenIni();
        if (!LooksLikeSettings(*ini))
            return kRegFormatError;
        QStringList keys = ini->childKeys();
        if (index < 0 || index >= keys.size())
            return kRegIndexOutOfRange;
        name = keys[index].toStdString();
        unsigned int n = 0;
        QVariant v = ini->value(keys[index]);
        if (ParseDword(v, &n)) {
            valueType = REG_DWORD;
            text.assign(reinterpret_cast<const char *>(&n), sizeof n);
        } else {
            text = v.toString().toStdString();
        }
    } else {
        return kRegKeyNotFound;
    }
    // Both buffers must take the whole text and, for strings, its NUL.
    size_t dataNeeded = text.size() + (valueType == REG_SZ ? 1 : 0);
    if (!valueName || !nameLen || !data || !dataLen || *nameLen <= static_cast<int>(name.size()) ||
        *dataLen < static_cast<int>(dataNeeded))
        return kRegBufferTooSmall;
    memcpy(valueName, name.c_str(), name.size() + 1);
    memcpy(data, text.data(), text.size());
    if (valueType == REG_SZ)
        data[text.size()] = '\0';
    *nameLen = static_cast<int>(name.size());
    *dataLen = static_cast<int>(text.size());
    if (type)
        *type = valueType;
    return 0;
}
