// Signed requests under the three kinds of API key: HMAC (hex), Ed25519 (checked against RFC 8032's
// vectors) and RSA (PKCS#1 v1.5 with SHA-256), Base64 and URL-encoded on REST.
#include <gtest/gtest.h>

#include "qmtBase_Helpers.h"
#include "qmtBinance_Signing.h"
#include "qmtSystem.h"
#include "test_keys.h"

using namespace qmt_test;

namespace {

std::string Hex(const std::string& aBase64) {
  std::string lBytes(aBase64.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(lBytes.data()), reinterpret_cast<const unsigned char*>(aBase64.data()),
                          static_cast<int>(aBase64.size()));
  for (std::size_t i = aBase64.size(); i > 0 && aBase64[i - 1] == '='; --i) --n;
  static const char* kHex = "0123456789abcdef";
  std::string lText;
  for (int i = 0; i < n; ++i) {
    lText += kHex[static_cast<unsigned char>(lBytes[static_cast<std::size_t>(i)]) >> 4];
    lText += kHex[static_cast<unsigned char>(lBytes[static_cast<std::size_t>(i)]) & 0xF];
  }
  return lText;
}

bool Verifies(const std::string& aPublicPem, const std::string& aData, const std::string& aBase64, bool aEd25519) {
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new_mem_buf(aPublicPem.data(), static_cast<int>(aPublicPem.size())), &BIO_free);
  EVP_PKEY* k = PEM_read_bio_PUBKEY(b.get(), nullptr, nullptr, nullptr);
  const auto lSignature = FromHex(Hex(aBase64));
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  const bool lGood = EVP_DigestVerifyInit(c, nullptr, aEd25519 ? nullptr : EVP_sha256(), nullptr, k) == 1 &&
                     EVP_DigestVerify(c, lSignature.data(), lSignature.size(), reinterpret_cast<const unsigned char*>(aData.data()),
                                      aData.size()) == 1;
  EVP_MD_CTX_free(c);
  EVP_PKEY_free(k);
  return lGood;
}

}  // namespace

TEST(Signing, Ed25519AsRFC8032Says) {
  // RFC 8032, section 7.1, TEST 1 (an empty message) and TEST 2 (one byte, 0x72).
  struct {
    const char* seed;
    std::string message;
    const char* signature;
  } const kVectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb", "\x72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
  };
  for (const auto& v : kVectors) {
    const TestKey k = Ed25519Key(v.seed);
    EXPECT_EQ(BinanceKeyScheme(k.Private), TqmtBinanceKeyScheme::bksEd25519);
    const std::string lSignature = BinanceSignature(v.message, k.Private);
    EXPECT_EQ(lSignature.size(), 88u) << "64 bytes in Base64";
    EXPECT_EQ(Hex(lSignature), v.signature);
  }
}

TEST(Signing, EachSchemeItsOwnFormAndRESTEscapesBase64) {
  const std::string lPayload = "apiKey=k&symbol=BTCUSDT&side=BUY&timestamp=1747385641636";
  // HMAC: hex, and the REST form is the same.
  EXPECT_EQ(BinanceKeyScheme("qmt-sim-secret"), TqmtBinanceKeyScheme::bksHMAC);
  EXPECT_EQ(BinanceSignature(lPayload, "qmt-sim-secret"), HMACSHA256Text(lPayload, "qmt-sim-secret"));
  EXPECT_EQ(BinanceURLSignature(lPayload, "qmt-sim-secret"), BinanceSignature(lPayload, "qmt-sim-secret"));
  for (int lType : {EVP_PKEY_ED25519, EVP_PKEY_RSA}) {
    SCOPED_TRACE(lType == EVP_PKEY_RSA ? "RSA" : "Ed25519");
    const TestKey k = FreshKey(lType);
    EXPECT_EQ(BinanceKeyScheme(k.Private), lType == EVP_PKEY_RSA ? TqmtBinanceKeyScheme::bksRSA : TqmtBinanceKeyScheme::bksEd25519);
    const std::string lSignature = BinanceSignature(lPayload, k.Private);
    EXPECT_TRUE(Verifies(k.Public, lPayload, lSignature, lType == EVP_PKEY_ED25519));
    EXPECT_FALSE(Verifies(k.Public, lPayload + "0", lSignature, lType == EVP_PKEY_ED25519));
    const std::string lURL = BinanceURLSignature(lPayload, k.Private);
    EXPECT_EQ(lURL.find_first_of("+/="), std::string::npos) << lURL;
  }
}

TEST(Signing, AKeyThatIsNoneOfThemSaysSoWithoutShowingIt) {
  const std::string lBroken = "-----BEGIN PRIVATE KEY-----\nnot-base64-at-all\n-----END PRIVATE KEY-----\n";
  try {
    BinanceSignature("a=1", lBroken);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_NE(std::string(e.what()).find("cannot be read"), std::string::npos) << e.what();
    EXPECT_EQ(std::string(e.what()).find("not-base64"), std::string::npos) << "the key's text is never in a message";
  }
}
