#pragma once

// Independent BLAKE3 oracles for the proof tests: Debian's b3sum and the PyPI
// blake3 package, run as child processes on files in a private temporary directory.

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace korvane::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes bytes to <dir>/<name> and returns the file's path.
  std::string write_file(const std::string& name, std::span<const uint8_t> bytes) const;

 private:
  std::string path_;
};

std::string to_hex(std::span<const uint8_t> bytes);

// stdout of a shell command; throws std::runtime_error when it exits non-zero.
std::string run_command(const std::string& command);

// Keyed BLAKE3 (32-byte output) of a file's bytes, in hex, as b3sum prints it.
std::string b3sum_keyed_hex(const TempDir& dir, const std::string& file, const std::array<uint8_t, 32>& key);

// BLAKE3 of a file's bytes from Python's blake3 package, in hex; keyed when key is given.
std::string python_blake3_hex(const std::string& file, const std::array<uint8_t, 32>* key = nullptr,
                              uint32_t out_len = 32);

// The same oracles applied to bytes held in memory (written to a file of dir first).
std::string b3sum_keyed_hex(const TempDir& dir, std::span<const uint8_t> data, const std::array<uint8_t, 32>& key);
std::string python_blake3_hex(const TempDir& dir, std::span<const uint8_t> data,
                              const std::array<uint8_t, 32>* key = nullptr, uint32_t out_len = 32);

}  // namespace korvane::test
