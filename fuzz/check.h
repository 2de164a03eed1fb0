// What the fuzz targets share: a check that fails the run, so that libFuzzer
// keeps the input that broke a property of the code under test.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

#include <filesystem>
#include <stdlib.h>
#include <string>

// A new directory for a target's files, removed when the run ends normally:
// in memory (/dev/shm) where there is one, since the targets rewrite files
// many thousand times and a disk file system may flush a truncated file on
// every close.
inline std::string FuzzTempDir(const char *name) {
    static std::string made;
    for (const char *base : {"/dev/shm", "/tmp"}) {
        std::string pattern = std::string(base) + "/kv520-fuzz-" + name + "-XXXXXX";
        if (mkdtemp(&pattern[0])) {
            made = pattern;
            std::atexit([] {
                std::error_code ignored;
                std::filesystem::remove_all(made, ignored);
            });
            return pattern;
        }
    }
    std::fprintf(stderr, "no temporary directory for %s\n", name);
    std::abort();
}
