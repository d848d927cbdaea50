#include "app/bech32m.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace {

struct AddressVector {
  std::string address;
  std::string reason;  // empty: the address must pass
};

// Vectors from the independent Python bech32m implementation in tests/peers.
std::vector<AddressVector> python_vectors() {
  const std::string command =
      std::string(KORVANE_PYTHON) + " " + KORVANE_SOURCE_DIR + "/tests/peers/bech32m_vectors.py";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  if (!pipe) return {};
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe.get())) > 0) text.append(buf, n);
  std::vector<AddressVector> vectors;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    vectors.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  return vectors;
}

TEST(PayoutAddress, AgreesWithIndependentBech32m) {
  const std::vector<AddressVector> vectors = python_vectors();
  ASSERT_GE(vectors.size(), 30u) << "the Python vector generator failed";
  size_t valid = 0;
  for (const AddressVector& v : vectors) {
    SCOPED_TRACE(v.address);
    const std::optional<std::string> reason = check_payout_address(v.address);
    EXPECT_EQ(reason.value_or(""), v.reason);
    valid += v.reason.empty();
  }
  EXPECT_GE(valid, 5u);
}

}  // namespace
}  // namespace korvane
