#pragma once
// Process-wide logging: one format, one stderr sink, one logger per name.
// Lines read "2026-12-17 19:25:11,042 - corvane-edge - INFO - message".
// Thread-safe: loggers may be fetched and used from any thread.

#include <spdlog/logger.h>

#include <memory>
#include <string>

namespace corvane::log {

// Sets the format and the process-wide level; safe to call again (e.g. for --debug).
void setup(bool debug = false);

// Changes the process-wide level of every logger, present and future.
void set_debug(bool debug);

// The logger with this name, created on first use with the process-wide format and level.
std::shared_ptr<spdlog::logger> get(const std::string& name);

}  // namespace corvane::log
