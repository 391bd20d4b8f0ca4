// The program's commands, and what they share on the command line.
#pragma once

#include <string>
#include <vector>

#include "log.h"

namespace vinet::tool {

using Args = std::vector<std::string>;

int RunDemo(const Args& args);
int RunServe(const Args& args);
int RunSend(const Args& args);
int RunUu(const Args& args);

// "vinet <command>: <text> (see 'vinet <command> --help')" on stderr; returns kExitUsage.
int UsageError(const char* command, const std::string& text);
// Reads the value of option args[*i] (the next word) into `value`; false if there is none.
bool OptionValue(const Args& args, std::size_t* i, std::string* value);
// A whole decimal number in [min, max].
bool ParseInt(const std::string& text, long min, long max, long* value);
// -q / -v / -h; true if `arg` was one of them.
bool CommonOption(const std::string& arg, Verbosity* verbosity, bool* help);

}  // namespace vinet::tool
