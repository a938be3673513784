// Shared helpers of the module tests: the built files, a view of a module
// image's sections, and re-signing of an edited image with the build's key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arch/types.h"
#include "tests/fakes/hostkernel/hostkernel_control.h"
#include "tests/fakes/hostkernel/module_loader.h"

std::vector<u8> read_file(const std::string &path);

// The signed module split into its image and trailer length.
struct signed_module {
    std::vector<u8> file;
    size_t image_len;
    std::vector<u8> image() const { return {file.begin(), file.begin() + image_len}; }
};
signed_module split_module(const std::vector<u8> &file);

// File offset and size of a section of an image, by name (size 0 if absent).
struct section_ref {
    u64 offset = 0, size = 0;
    u32 index = 0;
    bool found = false;
};
section_ref find_section(const std::vector<u8> &image, const std::string &name);

std::vector<u8> sign_with_build_key(const std::vector<u8> &image);

// A host with no module, the build's certificate trusted, on processor 0.
class modules_host : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    int load(const std::vector<u8> &file, const std::string &params = "");
    void unload();
    loaded_module *mod = nullptr;
    std::string why;
    std::vector<u8> dummy_file;
};
