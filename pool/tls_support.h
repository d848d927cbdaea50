#pragma once

#include <string>

namespace korvane {

// Initialises the TLS library once per process (shared by every device's client).
void init_openssl_once();

// Empties the calling thread's TLS error queue into one text joined by "; ",
// or "no OpenSSL error available" when it was empty.
std::string openssl_error_text();

}  // namespace korvane
