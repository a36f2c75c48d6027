#pragma once
// korvex-sign: the maker's tool for signed catalogues (key pair, signature, check, digests).
#include <cstdio>
#include <string>
#include <vector>

namespace sign_cli {

// Exit statuses.
inline constexpr int done = 0;
inline constexpr int does_not_verify = 1;
inline constexpr int bad_usage = 2;
inline constexpr int failed = 3;

// The manual, printed by --help (sign_cli_manual.cpp).
extern const char* const manual;

// Runs one command line (without the program name): results to `out`, errors to `err`.
int run_program(const std::vector<std::string>& args, std::FILE* out, std::FILE* err);

}  // namespace sign_cli
