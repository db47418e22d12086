// The signature of a signed request, by the kind of key the account uses. The "secret" of an
// account is either an HMAC secret (the exchange's classic keys) or the text of a PEM private key
// (PKCS#8, "-----BEGIN PRIVATE KEY-----"): Ed25519, as the exchange recommends, or RSA.
//
//   HMAC-SHA256 of the payload under the secret: lower-case hex.
//   Ed25519 over the payload's bytes: Base64 (case-sensitive).
//   RSA (PKCS#1 v1.5, SHA-256): Base64.
// On REST the Base64 forms go URL-encoded ("+", "/" and "=" escaped); the WebSocket APIs carry them
// as they are.
//
// Threads: any; a parsed key is kept (by its text) for the life of the process.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

enum class TqmtBinanceKeyScheme : std::uint8_t { bksHMAC, bksEd25519, bksRSA };

// Which scheme the secret stands for; raises Exception for a PEM text that is no private key of
// either kind (the message names the problem, never the key).
TqmtBinanceKeyScheme BinanceKeyScheme(const std::string& aSecret);
// Whether the secret is a private key's PEM text (not an HMAC secret).
bool BinanceSecretIsKey(std::string_view aSecret);
// The signature of aPayload (the query, or the sorted parameters) under aSecret.
std::string BinanceSignature(std::string_view aPayload, const std::string& aSecret);
// The same, escaped for a URL query (only the Base64 forms need it).
std::string BinanceURLSignature(std::string_view aPayload, const std::string& aSecret);
