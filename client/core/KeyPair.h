#pragma once

// The RSA key pair built into the client, as upper-case hexadecimal DER texts.
namespace KeyPair {
extern const char *const PublicHex;  // SubjectPublicKeyInfo
extern const char *const PrivateHex; // PKCS#8 PrivateKeyInfo
} // namespace KeyPair
