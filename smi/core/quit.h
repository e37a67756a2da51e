// Start and end of qz-smi: the library's start, the quit flag and its signal handler, and the
// one exit routine with its exit-status filter.
#pragma once

#include <csignal>

inline constexpr const char *kInvalidCombination =
    "Invalid combination of input arguments. Please run 'qz-smi -h' for help.\n\n";
inline constexpr const char *kLoopZero =
    "Provided [-l(ms) | --loop(-ms)=] value is incorrect. Loop frequency must be greater than 0.\n\n";

extern volatile sig_atomic_t quitFlag;

// Ends the program: message, clean-up, library shut-down, filtered exit status.
[[noreturn]] void quit(int exitCode, const char *format, ...) __attribute__((format(printf, 2, 3)));

void initLibrary();
void onQuitSignal(int signal);
int installControlHandler();
