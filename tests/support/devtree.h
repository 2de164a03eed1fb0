// A folder that stands for /dev (KV520_DEV_DIR): serial devices as plain
// files or as links to real ttys (a simulated unit's pty), and the
// adapters' links in serial/by-id, plugged and pulled at will.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

struct DevTree {
    std::string dir;

    // Creates <parent>/dev with serial/by-id and points the port table at it.
    explicit DevTree(const std::string &parent) : dir(parent + "/dev") {
        mkdir(dir.c_str(), 0755);
        mkdir((dir + "/serial").c_str(), 0755);
        mkdir(ById().c_str(), 0755);
        setenv("KV520_DEV_DIR", dir.c_str(), 1);
    }
    std::string ById() const { return dir + "/serial/by-id"; }
    std::string Path(const std::string &name) const { return dir + "/" + name; }
    std::string LinkPath(const std::string &name) const { return ById() + "/" + name; }

    // Plugs a device: a link to target, or a plain file without one.
    void Plug(const std::string &name, const std::string &target = "") const {
        std::remove(Path(name).c_str());
        if (target.empty()) {
            FILE *f = std::fopen(Path(name).c_str(), "w");
            ASSERT_NE(f, nullptr);
            std::fclose(f);
        } else {
            ASSERT_EQ(symlink(target.c_str(), Path(name).c_str()), 0);
        }
    }
    void Pull(const std::string &name) const { std::remove(Path(name).c_str()); }
    // The adapter's by-id link, pointing at a device as udev makes it.
    void Link(const std::string &adapter, const std::string &device) const {
        std::remove(LinkPath(adapter).c_str());
        ASSERT_EQ(symlink(("../../" + device).c_str(), LinkPath(adapter).c_str()), 0);
    }
    void Unlink(const std::string &adapter) const { std::remove(LinkPath(adapter).c_str()); }
};
