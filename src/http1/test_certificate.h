#pragma once

#include <string>

namespace kvstore::http1::testing {

// A self-signed certificate for "localhost" with its P-256 key, both PEM, made in memory for
// tests and fuzz targets (nothing on disk, nothing committed).
struct TestCertificate {
  std::string certificate;
  std::string key;
};

TestCertificate MakeTestCertificate();

}  // namespace kvstore::http1::testing
