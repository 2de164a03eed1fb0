// The release manifest: a few "key: value" lines that the maker signs
// together with the archive's name, version, size and digest, so that a
// signature binds all of them (as a signed Release file or a signify list
// does). scripts/sign-release writes it as ARCHIVE.manifest, and its
// Ed25519 signature in base64 as ARCHIVE.manifest.sig.
//
//   product: KV520
//   file: distkit.VELTRANIX_KV520_1.0.4.zip
//   version: 1.0.4
//   size: 1234567
//   sha256: <64 hex digits>
//   date: 2026-12-17T10:00:00Z
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum { MANIFEST_DIGEST_SIZE = 32 };
// A manifest is a handful of short lines; anything larger is not one.
enum { MANIFEST_MAX_SIZE = 4096 };

struct Manifest {
    std::string product;
    std::string file;
    std::string version;
    uint64_t size = 0;
    unsigned char sha256[MANIFEST_DIGEST_SIZE] = {};
    std::string date;
};

// Reads a manifest. Every one of the six keys must appear exactly once, in
// lower case, as "key: value" (one space after the colon; LF or CRLF line
// ends; no empty value); lines of other keys are allowed and ignored, so a
// later publisher may add some. size is a decimal number without sign or
// leading zeros, sha256 64 hex digits, version numbers separated by single
// points. Bytes below 0x20 (but the line ends) or a NUL are refused.
// Returns 1 with *out filled, or 0 with *why saying what is wrong (out is
// then left in an unspecified state).
int ParseManifest(const char *text, size_t length, Manifest *out, std::string *why);
