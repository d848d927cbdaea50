#include "oracle.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace korvane::test {
namespace {

std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string trim_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/korvane-proof-XXXXXX";
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write_file(const std::string& name, std::span<const uint8_t> bytes) const {
  std::string file = path_ + "/" + name;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + file);
  return file;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 15];
  }
  return text;
}

std::string run_command(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("popen failed: " + command);
  std::string output;
  char buffer[4096];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, got);
  int status = pclose(pipe);
  if (status != 0) throw std::runtime_error("command failed (" + std::to_string(status) + "): " + command);
  return output;
}

std::string b3sum_keyed_hex(const TempDir& dir, const std::string& file, const std::array<uint8_t, 32>& key) {
  std::string key_file = dir.write_file("b3sum.key", key);
  return trim_line(run_command("b3sum --keyed --no-names " + shell_quote(file) + " < " + shell_quote(key_file)));
}

std::string python_blake3_hex(const std::string& file, const std::array<uint8_t, 32>* key, uint32_t out_len) {
  std::string command = std::string(KORVANE_PYTHON) + " " +
                        shell_quote(std::string(KORVANE_SOURCE_DIR) + "/tests/peers/blake3_oracle.py") + " " +
                        shell_quote(file) + " --length " + std::to_string(out_len);
  if (key != nullptr) command += " --key " + to_hex(*key);
  return trim_line(run_command(command));
}

std::string b3sum_keyed_hex(const TempDir& dir, std::span<const uint8_t> data, const std::array<uint8_t, 32>& key) {
  return b3sum_keyed_hex(dir, dir.write_file("b3sum.data", data), key);
}

std::string python_blake3_hex(const TempDir& dir, std::span<const uint8_t> data, const std::array<uint8_t, 32>* key,
                              uint32_t out_len) {
  return python_blake3_hex(dir.write_file("python.data", data), key, out_len);
}

}  // namespace korvane::test
