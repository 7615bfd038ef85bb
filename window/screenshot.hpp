// Reads the current GL framebuffer and writes it as PNG, rows top-down.
#pragma once
#include <filesystem>
#include <string>

namespace q {

// Empty string on success, else the reason.
std::string writeFramebufferPng(const std::filesystem::path& path, int width, int height);

}  // namespace q
