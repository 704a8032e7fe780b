// The program's one family of units: sizes in bytes, KiB, MiB and GiB (powers of
// 1024) for people, plain byte counts for scripts (JSON); times of last use in local
// time; durations for the progress line.
#pragma once

#include <cstdint>
#include <string>

namespace qbcli {

constexpr std::uint64_t kKiB = 1024;
constexpr std::uint64_t kMiB = kKiB * 1024;
constexpr std::uint64_t kGiB = kMiB * 1024;

// A size from the command line: a number, bare (then in units of bare_unit bytes, at
// most 1 GiB) or followed by K, M or G (optionally KiB, MiB, GiB; any case): 64K, 600M,
// 2G. It may have up to 9 decimals (1.5G, 0.25M) as long as it comes to a whole
// number of bytes. False, with the reason in *error, for anything else or more than
// 2^64 - 1 bytes.
bool ParseSize(const std::string& text, std::uint64_t bare_unit, std::uint64_t* bytes,
               std::string* error);

// "1 byte", "512 bytes", "256 KiB", "381.5 MiB", "4.0 GiB": one decimal unless the
// size is a whole number of its unit.
std::string SizeText(std::uint64_t bytes);

// "1 file", "3 files": the count and the noun, plural unless one.
std::string Count(std::uint64_t n, const char* singular, const char* plural);

// A last-use time (seconds since 1970 UTC) in local time: "2026-12-22 19:31", with
// ":05" seconds when asked. "-" for a time no calendar shows (a damaged info file's).
std::string TimeText(std::int64_t seconds, bool with_seconds);

// "0:05", "12:34", "1:02:03".
std::string DurationText(std::uint64_t seconds);

}  // namespace qbcli
