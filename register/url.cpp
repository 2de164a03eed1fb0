// The shared register's address: postgresql://[user@]host[:port]/database.
// Read here rather than handed to the client library as it is, so that a
// password never travels in the settings file and every fault is named.
#include "register/register.h"

#include <cctype>

namespace {

// Gives the value of one hex digit in either case, or -1 for any other character, which Decode
// treats as a broken escape.
int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// %XX escapes decoded; false on a broken escape or a control character.
bool Decode(const std::string &in, std::string *out) {
    out->clear();
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%') {
            // An escape needs two more characters inside the string, so a trailing "%" or "%4" is
            // refused rather than read past the end.
            if (i + 2 >= in.size())
                return false;
            int hi = HexDigit(in[i + 1]), lo = HexDigit(in[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        // The check runs on the decoded character, so "%0A" is refused just like a raw newline,
        // while "%25" yields an ordinary '%'.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            return false;
        out->push_back(c);
    }
    return true;
}

// Letters, digits and . - _ : are allowed; the colon is for IPv6 text taken from inside brackets.
bool HostNameChars(const std::string &h) {
    for (char c : h)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_' && c != ':')
            return false;
    return true;
}

// Sets the message and returns kRegisterBadUrl, so each fault is reported with a single return
// Bad(...).
int Bad(std::string *error, const std::string &why) {
    *error = why;
    return kRegisterBadUrl;
}

} // namespace

int RegisterParseUrl(const std::string &text, RegisterUrl *url, std::string *error) {
    *url = RegisterUrl();
    const std::string example = " (expected postgresql://host[:port]/database)";
    std::string rest;
    // At most one prefix can match. Text that is exactly a scheme leaves rest empty and is
    // reported as not an address.
    for (const char *scheme : {"postgresql://", "postgres://"}) {
        std::string s = scheme;
        if (text.compare(0, s.size(), s) == 0)
            rest = text.substr(s.size());
    }
    if (rest.empty())
        return Bad(error, "\"" + text + "\" is not a PostgreSQL address" + example + ".");
    size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return Bad(error, "\"" + text + "\" names no database" + example + ".");
    std::string authority = rest.substr(0, slash), path = rest.substr(slash + 1);
    // The last '@' ends the user part, so "a@b@h/db" gives the user "a@b" and the host "h".
    size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        std::string userinfo = authority.substr(0, at);
        authority = authority.substr(at + 1);
        // Any colon counts as a password, even an empty one as in "user:@h/db".
        if (userinfo.find(':') != std::string::npos)
            return Bad(error, "The address holds a password, which is refused: settings files "
                              "are readable; put the password in ~/.pgpass or the service file.");
        if (!Decode(userinfo, &url->user) || url->user.empty())
            return Bad(error, "The user name in \"" + text + "\" is not valid.");
    }
    // Host, an [IPv6] address, or a %2F-encoded socket folder; then the port.
    std::string hostPart = authority, portPart;
    // "[::1]:5433" gives the host "::1" and the port "5433". A bare trailing colon becomes the
    // marker ":", which fails the digit check below instead of passing as no port.
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return Bad(error, "The host in \"" + text + "\" is not valid.");
        hostPart = authority.substr(1, close - 1);
        std::string after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':')
            return Bad(error, "The host in \"" + text + "\" is not valid.");
        portPart = after.empty() ? "" : after.substr(1);
        if (after == ":")
            portPart = ":";
    } else {
        // Outside brackets the first colon splits the host from the port: "h:5432" gives "h" and
        // "5432", and "h:" gives the ":" marker.
        size_t colon = authority.find(':');
        if (colon != std::string::npos) {
            hostPart = authority.substr(0, colon);
            portPart = authority.substr(colon + 1);
            if (portPart.empty())
                portPart = ":";
        }
    }
    // After decoding, a host that begins with '/' (from "%2F...") is a socket folder and skips the
    // character check. A raw '/' cannot reach this point because the path was split off at the
    // first slash.
    if (!Decode(hostPart, &url->host) || url->host.empty() ||
        (url->host[0] != '/' && !HostNameChars(url->host)))
        return Bad(error, "The host in \"" + text + "\" is not valid" + example + ".");
    if (!portPart.empty()) {
        long port = 0;
        // The bound is checked before each multiply, so the long cannot overflow. "99999" gets
        // through the loop and is caught just after it, and "0" fails the lower bound.
        for (char c : portPart) {
            if (!isdigit(static_cast<unsigned char>(c)) || port > 65535)
                return Bad(error, "The port in \"" + text + "\" is not a number from 1 to 65535.");
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535)
            return Bad(error, "The port in \"" + text + "\" is not a number from 1 to 65535.");
        url->port = static_cast<int>(port);
    }
    if (path.find('?') != std::string::npos || path.find('#') != std::string::npos)
        return Bad(error, "Options after the database name are not supported in \"" + text +
                              "\"; connection options belong in the service file.");
    // The decoded name must be non-empty and free of '/', so both "db/x" and "db%2Fx" are refused.
    if (!Decode(path, &url->database) || url->database.empty() ||
        url->database.find('/') != std::string::npos)
        return Bad(error, "\"" + text + "\" names no valid database" + example + ".");
    return kRegisterOk;
}
