// Checks of a downloaded file: SHA-256, sha256sum lines, base64 and Ed25519
// signatures, against published test vectors.
#include "testenv.h"

#include "platform/verify.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Reads two hex digits at a time into one byte, so "af82" gives the two bytes 0xaf and 0x82. The
// loop needs i + 1 < size, so an odd last digit is dropped and an empty string gives an empty
// result. Every key, message and signature below has an even number of digits.
std::string FromHex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Writes the high nibble first, then the low nibble, so the byte 0xba becomes "ba". The digits are
// lowercase so the result compares directly with the lowercase expected digests.
std::string ToHex(const unsigned char *bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

// Views the string's own bytes without copying them, so the pointer is only good while that string
// lives unchanged; the tests keep each key and signature in a named local across the calls.
const unsigned char *Bytes(const std::string &s) {
    return reinterpret_cast<const unsigned char *>(s.data());
}

// Gives the file tests WriteFile and Path; the text and memory tests need no files and use plain
// TEST.
class Verify : public TestEnv {};

// FIPS 180-2 examples, the empty file, and a file longer than one read.
TEST_F(Verify, Sha256OfFiles) {
    struct Case {
        std::string content;
        const char *digest;
    };
    const Case cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {std::string(1000000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const Case &c : cases) {
        WriteFile("f.bin", c.content);
        unsigned char digest[SHA256_DIGEST_SIZE];
        // ASSERT ends the test on failure, so an unwritten digest is never compared.
        ASSERT_EQ(Sha256File(Path("f.bin").c_str(), digest), 0);
        // The size tells the cases apart in a failure message, where the empty content alone would
        // print nothing.
        EXPECT_EQ(ToHex(digest, sizeof digest), c.digest) << c.content.size() << " bytes";
    }
}

TEST_F(Verify, Sha256OfAMissingFile) {
    unsigned char digest[SHA256_DIGEST_SIZE];
    // A missing file gives -1, and the cause is kept for VerifyGetLastError as an errno value.
    EXPECT_EQ(Sha256File(Path("absent.zip").c_str(), digest), -1);
    EXPECT_EQ(VerifyGetLastError(), ENOENT);
    EXPECT_STREQ(VerifyGetErrorString(ENOENT), std::strerror(ENOENT));
}

TEST(VerifyText, ListedDigests) {
    const std::string hex = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
    const std::string other = "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1";
    std::string upper = hex;
    // Goes through unsigned char, because std::toupper is undefined for negative char values; only
    // the letters a to f change.
    for (char &c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char *label;
        std::string text;
        bool found;
    };
    // The name must match whole, after either two spaces or a space and a star, and the digest
    // must be 64 hex digits; "short digest" has 62.
    const Case cases[] = {
        {"text mode", hex + "  a.zip\n", true},
        {"binary mode", hex + " *a.zip\n", true},
        {"no line end", hex + "  a.zip", true},
        {"CRLF", hex + "  a.zip\r\n", true},
        {"capitals", upper + "  a.zip\n", true},
        {"with a folder", hex + "  release/1.0.4/a.zip\n", true},
        {"second line", other + "  b.zip\n" + hex + "  a.zip\n", true},
        {"other file only", hex + "  b.zip\n", false},
        {"name is longer", hex + "  a.zip.old\n", false},
        {"one space", hex + " a.zip\n", false},
        {"short digest", hex.substr(2) + "  a.zip\n", false},
        {"not hex", "g" + hex.substr(1) + "  a.zip\n", false},
        {"empty", "", false},
    };
    for (const Case &c : cases) {
        // Zeroed so that a digest left unwritten is predictable; it is only compared when the line
        // should be found.
        unsigned char digest[SHA256_DIGEST_SIZE] = {};
        EXPECT_EQ(FindListedDigest(c.text.c_str(), "a.zip", digest), c.found ? 1 : 0) << c.label;
        if (c.found) {
            EXPECT_EQ(ToHex(digest, sizeof digest), hex) << c.label;
        }
    }
}

TEST(VerifyText, Base64) {
    struct Case {
        const char *text;
        int length; // -1: refused
        std::string bytes;
    };
    // Whitespace and line ends between groups are skipped. Padding is allowed only at the end. A
    // text that isn't whole groups of four, such as "Zm9", is refused, and so is an empty text.
    const Case cases[] = {
        {"", -1, ""},
        {"Zg==", 1, "f"},
        {"Zm8=", 2, "fo"},
        {"Zm9v", 3, "foo"},
        {"Zm9vYmFy", 6, "foobar"},
        {" Zm9v\r\nYmFy\n", 6, "foobar"},
        {"/+8=", 2, "\xff\xef"},
        {"Zm9", -1, ""},
        {"Zm9v!mFy", -1, ""},
        {"Zg==Zm9v", -1, ""},
        {"Z===", -1, ""},
        {"Zm9vYmFyYmF6", -1, ""}, // 9 bytes: more than the room
    };
    for (const Case &c : cases) {
        // Eight bytes of room: "Zm9vYmFy" fills six, and twelve characters would need nine.
        unsigned char out[8] = {};
        int n = DecodeBase64(c.text, out, sizeof out);
        EXPECT_EQ(n, c.length) << c.text;
        // Checking n as well keeps a wrong -1 from becoming a huge size_t length.
        if (c.length >= 0 && n >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), static_cast<size_t>(n)), c.bytes)
                << c.text;
        }
    }
}

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
    const char *publicKey;
    const char *message;
    const char *signature;
};
const Vector kVectors[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST_F(Verify, Ed25519SignaturesOfFiles) {
    for (const Vector &v : kVectors) {
        const std::string key = FromHex(v.publicKey);
        std::string signature = FromHex(v.signature);
        WriteFile("m.bin", FromHex(v.message));
        const std::string p = Path("m.bin");
        EXPECT_EQ(VerifyFileSignature(p.c_str(), Bytes(signature), Bytes(key)), 1) << v.publicKey;
        // A changed bit of the signature, of the message or of the key.
        std::string bad = signature;
        // Each signature is 64 bytes, so byte 10 exists. One flipped bit must make the check fail.
        bad[10] ^= 1;
        EXPECT_EQ(VerifyFileSignature(p.c_str(), Bytes(bad), Bytes(key)), 0) << v.publicKey;
        WriteFile("m.bin", FromHex(v.message) + "x");
        EXPECT_EQ(VerifyFileSignature(p.c_str(), Bytes(signature), Bytes(key)), 0) << v.publicKey;
        WriteFile("m.bin", FromHex(v.message));
        std::string otherKey = key;
        otherKey[0] ^= 1;
        // A wrong key gives 0, as a bad signature does. In these tests, -1 appears only for a file
        // that can't be read.
        EXPECT_EQ(VerifyFileSignature(p.c_str(), Bytes(signature), Bytes(otherKey)), 0)
            << v.publicKey;
    }
    // One vector's signature does not pass for another's key.
    WriteFile("m.bin", "");
    // Vector 0's message is empty, which matches the empty m.bin.
    std::string signature = FromHex(kVectors[0].signature);
    std::string key = FromHex(kVectors[1].publicKey);
    EXPECT_EQ(VerifyFileSignature(Path("m.bin").c_str(), Bytes(signature), Bytes(key)), 0);
}

TEST_F(Verify, SignatureOfAMissingFile) {
    std::string signature = FromHex(kVectors[0].signature);
    std::string key = FromHex(kVectors[0].publicKey);
    // The file is read before anything else is decided, so the missing file reports -1 and ENOENT
    // even with a valid pair.
    EXPECT_EQ(VerifyFileSignature(Path("absent").c_str(), Bytes(signature), Bytes(key)), -1);
    EXPECT_EQ(VerifyGetLastError(), ENOENT);
}

} // namespace

// The same vectors over bytes in memory, as a manifest is checked.
TEST(VerifyMemory, Ed25519SignaturesOfBytes) {
    for (const Vector &v : kVectors) {
        const std::string key = FromHex(v.publicKey);
        const std::string signature = FromHex(v.signature);
        std::string message = FromHex(v.message);
        EXPECT_EQ(VerifySignature(message.data(), message.size(), Bytes(signature), Bytes(key)), 1)
            << v.publicKey;
        std::string bad = signature;
        bad[10] ^= 1;
        EXPECT_EQ(VerifySignature(message.data(), message.size(), Bytes(bad), Bytes(key)), 0);
        // Grows the message by one byte after the good and the bad signature have been tried on
        // the original.
        message += "x";
        EXPECT_EQ(VerifySignature(message.data(), message.size(), Bytes(signature), Bytes(key)), 0);
    }
}

// A digest taken in pieces of any size is the digest of the whole.
TEST(VerifyMemory, Sha256InPieces) {
    const std::string text(1000000, 'a');
    // With pieces of 7, the last of 142858 updates gets the 1 byte left at offset 999999, so an
    // uneven tail is covered. A piece of 1000000 is the whole text in a single update.
    for (size_t piece : {1u, 7u, 10000u, 1000000u}) {
        Sha256State *state = Sha256Begin();
        ASSERT_NE(state, nullptr);
        for (size_t at = 0; at < text.size(); at += piece)
            ASSERT_EQ(Sha256Update(state, text.data() + at, std::min(piece, text.size() - at)), 0);
        unsigned char digest[SHA256_DIGEST_SIZE];
        ASSERT_EQ(Sha256End(state, digest), 0);
        EXPECT_EQ(ToHex(digest, sizeof digest),
                  "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0")
            << piece;
    }
    unsigned char digest[SHA256_DIGEST_SIZE];
    // Ending without a state is refused with -1.
    EXPECT_EQ(Sha256End(nullptr, digest), -1);
    Sha256Free(Sha256Begin()); // given up unfinished: nothing leaks (asan)
}
