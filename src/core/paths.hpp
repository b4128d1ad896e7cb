#pragma once
// Path helpers that work on text, as the protocol's peers write paths.

#include <filesystem>
#include <optional>
#include <string>

namespace corvane {

namespace fs = std::filesystem;

// The user's home folder (HOME, else the password database); empty when unknown.
std::string home_dir();

// A leading "~" (alone or followed by a separator) replaced by the home folder.
std::string expand_user(const std::string& path);

// Absolute (against the current folder) with ".", ".." and doubled separators resolved as text;
// symbolic links are not followed; no trailing separator except for the root.
std::string abspath(const std::string& path);

}  // namespace corvane
