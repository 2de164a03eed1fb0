// Checks of a downloaded file, over OpenSSL's libcrypto: its SHA-256 digest
// and an Ed25519 signature of it, with the text formats the publisher's
// tools write (sha256sum lines, base64).
//
// File functions return a negative value when the file cannot be read and
// record the system's error number for VerifyGetLastError; its text comes
// from VerifyGetErrorString.
#pragma once

#include <cstddef>

enum {
    SHA256_DIGEST_SIZE = 32,
    ED25519_KEY_SIZE = 32, // a raw public key
    ED25519_SIGNATURE_SIZE = 64,
};

// libcrypto is loaded by the first call that needs it; when it cannot be,
// the checks fail (last error ELIBACC), never pass.

// Reads the 64 hex digits (either case) at hex as a SHA-256 digest; false
// when one of them is not a hex digit.
bool Sha256FromHex(const char *hex, unsigned char digest[SHA256_DIGEST_SIZE]);

// SHA-256 of a whole file, read in chunks. Returns 0, or -1 when the file
// cannot be read.
int Sha256File(const char *path, unsigned char digest[SHA256_DIGEST_SIZE]);

// Looks in text written by sha256sum ("<64 hex digits>  <name>" or
// "<64 hex digits> *<name>", one a line) for the line of the file called
// name; a listed name with a directory part counts by its last part.
// Returns 1 with the digest filled, 0 when no well-formed line names it.
int FindListedDigest(const char *text, const char *name, unsigned char digest[SHA256_DIGEST_SIZE]);

// Decodes base64 (standard alphabet, '=' padding; spaces and line ends are
// skipped). Returns the number of bytes decoded, or -1 when the text is not
// base64 or the bytes do not fit in size.
int DecodeBase64(const char *text, unsigned char *out, size_t size);

// Checks an Ed25519 signature (pure Ed25519, as `openssl pkeyutl -sign
// -rawin` makes it) of a whole file against a raw public key. The file is
// mapped rather than copied, since Ed25519 needs the whole message at once.
// Returns 1 when the signature is valid, 0 when it is not (or the key is
// not a usable key), -1 when the file cannot be read.
int VerifyFileSignature(const char *path, const unsigned char signature[ED25519_SIGNATURE_SIZE],
                        const unsigned char key[ED25519_KEY_SIZE]);

// SHA-256 of bytes that arrive in pieces (a download being received).
// Sha256Begin returns null when out of memory or when libcrypto cannot be
// loaded; Sha256End gives the digest and frees the state (null is accepted
// and gives -1); Sha256Free frees it unfinished. Update and End return 0, or
// -1 on failure.
struct Sha256State;
Sha256State *Sha256Begin(void);
int Sha256Update(Sha256State *state, const void *data, size_t length);
int Sha256End(Sha256State *state, unsigned char digest[SHA256_DIGEST_SIZE]);
void Sha256Free(Sha256State *state);

// Checks an Ed25519 signature of bytes in memory against a raw public key.
// Returns 1 when it is valid, 0 when not (or the key is not usable).
int VerifySignature(const void *message, size_t length,
                    const unsigned char signature[ED25519_SIGNATURE_SIZE],
                    const unsigned char key[ED25519_KEY_SIZE]);

// System error number of the last failed file read (0 after a success).
int VerifyGetLastError(void);
const char *VerifyGetErrorString(int error);
