// A key and its certificate stand for the same public key whatever their
// encodings: an EC or SM2 point compressed in one and not in the other, DSA
// parameters, RSA.
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "certificate_index.h"
#include "openssl_library.h"
#include "openssl_ptr.h"
#include "tool_made_files.h"

namespace quorvane {
namespace {

class PublicKeyIdentity : public test::FormsTest, public ::testing::WithParamInterface<std::string> {};

// Each makes key.pem and cert.pem, a certificate of its key.
TEST_P(PublicKeyIdentity, IsTheKeysAndItsCertificatesAlike)
{
    ASSERT_TRUE(make(GetParam()));
    BioPtr key_file(BIO_new_file(path("key.pem").c_str(), "r"));
    BioPtr certificate_file(BIO_new_file(path("cert.pem").c_str(), "r"));
    // Read as the companions read, in their library context: the default
    // one, which other tests of the process prepare as the checker does,
    // holds only the checker's set.
    const PkeyPtr key(
        key_file ? PEM_read_bio_PrivateKey_ex(key_file.get(), nullptr, nullptr, nullptr, conversion_context(), nullptr)
                 : nullptr);
    const X509Ptr certificate(X509_new_ex(conversion_context(), nullptr));
    X509* read_into = certificate.get();
    ASSERT_TRUE(key && certificate_file && certificate &&
                PEM_read_bio_X509(certificate_file.get(), &read_into, nullptr, nullptr) != nullptr);
    const std::string identity = public_key_identity(key.get());
    EXPECT_FALSE(identity.empty());
    EXPECT_EQ(identity, public_key_identity(X509_get0_pubkey(certificate.get())));
}

constexpr char certificate_of_compressed[] =
    " && openssl ec -in key.pem -conv_form compressed -out compressed.pem && openssl req -x509 -new -key "
    "compressed.pem -subj /CN=identity -days 1 -out cert.pem";

INSTANTIATE_TEST_SUITE_P(
    Keys, PublicKeyIdentity,
    ::testing::Values(
        std::string("openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -subj /CN=identity -days 1 -out "
                    "cert.pem"),
        std::string("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:1024 -out dsa.params && "
                    "openssl genpkey -paramfile dsa.params -out key.pem && openssl req -x509 -new -key key.pem "
                    "-subj /CN=identity -days 1 -out cert.pem"),
        std::string("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out key.pem") +
            certificate_of_compressed,
        std::string("openssl genpkey -algorithm SM2 -out key.pem") + certificate_of_compressed + " -sm3"));

}  // namespace
}  // namespace quorvane
