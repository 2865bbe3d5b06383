// The TLS the firmware's transport and the BMC emulator accept: TLS 1.2 and
// 1.3 only, and only suites with a forward-secret key exchange and an AEAD
// cipher. Pinned here rather than left to the system's OpenSSL settings,
// which differ between distributions and can be loosened by configuration.
//
// TLS 1.2 keeps DHE-RSA with AES-GCM beside the ECDHE suites: firmware TLS
// stacks often offer only RSA and DHE-RSA suites, and a board's firmware
// must still reach the emulator. Static-RSA key exchange (no forward
// secrecy), CBC and SHA-1 MACs, RC4, 3DES and CCM are not offered.
#pragma once

namespace calyra::host {

inline constexpr int kTlsMinimumVersion = 0x0303;  // TLS 1.2

// OpenSSL cipher-list names, preference order.
inline constexpr const char kTls12Suites[] =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305:DHE-RSA-AES128-GCM-SHA256";

// Every TLS 1.3 suite is forward-secret and AEAD; CCM is left out as above.
inline constexpr const char kTls13Suites[] =
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256";

}  // namespace calyra::host
