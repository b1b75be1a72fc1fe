// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#define BOOST_TEST_MODULE testServerCertificate
#include "ServerCertificate.h"
#include "ServerTestSupport.h"

#include "llrf/Exception.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <sys/wait.h>
#include <unistd.h>

#include <boost/test/unit_test.hpp>

#include <csignal>
#include <optional>
#include <string>

// The server's certificate and private key, checked before the adapter loads them: what the OPC UA stack loads passes,
// what would crash the adapter or break every secure channel is refused, naming the file.

using testing::WorkingDirectory;

namespace {

  /** A key and a self-signed certificate made with it, each in DER and in PEM form. */
  struct Identity {
    // The DER strings hold binary bytes that may contain zeros, so their length has to come from
    // size().
    std::string certificateDer, certificatePem, keyDer, keyPem, keyPemWithPassphrase;
  };

  // Takes ownership of the memory BIO: it is freed here, so the caller must not use it again.
  std::string drain(BIO* bio)
  {
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text is copied before BIO_free()
    // releases it.
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
  }

  template <typename T, typename Encode>
  std::string der(T* object, Encode encode)
  {
    // Given a null pointer, OpenSSL's i2d functions allocate the buffer themselves; the caller
    // then has to release it with OPENSSL_free().
    unsigned char* bytes = nullptr;
    const int length = encode(object, &bytes);
    BOOST_REQUIRE(length > 0);
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return text;
  }

  // Every call generates a new key, so two identities of the same kind never match each other.
  Identity makeIdentity(bool rsa)
  {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    BOOST_REQUIRE(key != nullptr);
    X509* certificate = X509_new();
    // The version field counts from zero: 2 stands for X.509 version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from now for 3600 seconds, one hour, so it is made afresh in each test run rather than
    // stored.
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), 3600);
    X509_set_pubkey(certificate, key);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tessavoServer"), -1, -1, 0);
    // Issuer and subject are the same because the certificate signs itself. All fields must be set
    // before X509_sign(), since the signature covers them.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    BOOST_REQUIRE(X509_sign(certificate, key, EVP_sha256()) > 0);

    Identity identity;
    identity.certificateDer = der(certificate, i2d_X509);
    identity.keyDer = der(key, i2d_PrivateKey);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    identity.certificatePem = drain(bio);
    bio = BIO_new(BIO_s_mem());
    // Without a cipher the key is written unencrypted, so no passphrase is needed to read it.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.keyPem = drain(bio);
    bio = BIO_new(BIO_s_mem());
    char passphrase[] = "secret";
    // The length 6 counts the letters of the passphrase without the terminating zero.
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr);
    identity.keyPemWithPassphrase = drain(bio);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
  }

  // Made at the first call and then kept, because generating an RSA key is slow and the cases use
  // it repeatedly.
  const Identity& rsaIdentity()
  {
    static const Identity identity = makeIdentity(true);
    return identity;
  }

  // Same kind and size as rsaIdentity() but another key, so a mismatch can be found only by
  // comparing the keys themselves.
  const Identity& otherRsaIdentity()
  {
    static const Identity identity = makeIdentity(true);
    return identity;
  }

  const Identity& ecIdentity()
  {
    static const Identity identity = makeIdentity(false);
    return identity;
  }

  // The names stay the same when a case writes PEM text into them, so acceptance must depend on
  // the content and not on the ending.
  const std::string certificateFile = "pki/server_cert.der";
  const std::string keyFile = "pki/server_key.der";

  /**
   * The check's message for the files as given (an absent one is not written), or "accepted"; in a child process that
   * must end within seconds, since a key with a passphrase could make it wait for an answer on the terminal.
   */
  std::string check(const std::optional<std::string>& certificate, const std::optional<std::string>& key)
  {
    WorkingDirectory dir;
    if(certificate) {
      dir.write(certificateFile, *certificate);
    }
    if(key) {
      dir.write(keyFile, *key, 0600);
    }
    // The child writes its message to channel[1] and the parent reads it from channel[0].
    int channel[2];
    BOOST_REQUIRE(::pipe(channel) == 0);
    const pid_t pid = ::fork();
    BOOST_REQUIRE(pid >= 0);
    if(pid == 0) {
      // The child inherits signal handlers across fork(). With the default action restored, the
      // alarm ends it after 5 seconds even while it waits for input.
      std::signal(SIGALRM, SIG_DFL);
      ::alarm(5);
      std::string message = "accepted";
      try {
        tessavo::checkServerCertificate(certificateFile, keyFile);
      } catch(const llrf::runtime_error& e) {
        message = e.what();
      }
      // The child then leaves through _exit(), so the objects and exit handlers it inherited from
      // the test program, dir among them, are not run a second time.
      [[maybe_unused]] const auto written = ::write(channel[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[512];
    // read() returns 0 only once every write end is closed, which is why the parent closes its own
    // first. A child that was killed also ends the loop, leaving the message empty.
    for(ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
      message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    BOOST_REQUIRE(::waitpid(pid, &status, 0) == pid);
    // A failure here does not stop the test case: the message is still returned, and the caller's
    // comparison reports it too.
    BOOST_TEST(WIFEXITED(status), "the check was ended by signal " << WTERMSIG(status) << " (SIGALRM: it hung)");
    return message;
  }

  // Keeps a correct beginning, so the defect shows only when the content is parsed to its end;
  // 1001 bytes give 500.
  std::string firstHalf(const std::string& bytes)
  {
    return bytes.substr(0, bytes.size() / 2);
  }

} // namespace

BOOST_AUTO_TEST_CASE(whatTheStackLoadsIsAccepted)
{
  const struct {
    std::string what, certificate, key;
  } cases[] = {
      {"DER, as the example names them", rsaIdentity().certificateDer, rsaIdentity().keyDer},
      {"PEM", rsaIdentity().certificatePem, rsaIdentity().keyPem},
      {"an elliptic-curve key", ecIdentity().certificateDer, ecIdentity().keyDer},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      BOOST_TEST(check(c.certificate, c.key) == "accepted");
    }
  }
}

BOOST_AUTO_TEST_CASE(whatWouldCrashTheAdapterOrBreakEveryChannelIsRefused)
{
  // The messages are compared whole, so a change to their wording has to be made here as well.
  const std::string notACertificate =
      certificateFile + ": is not an X.509 certificate in DER or PEM form (is it cut short?)";
  const std::string notAKey =
      keyFile + ": is not a private key in DER or PEM form without a passphrase (is it cut short?)";
  const std::string notItsKey = keyFile + ": is not the private key of the certificate " + certificateFile +
                                ": clients could open no secure channel; put the key and the certificate made with "
                                "it in place";
  const auto& rsa = rsaIdentity();
  // std::nullopt leaves the file out while "" writes an empty one, and the two give different
  // messages. With the files swapped both are wrong, and the certificate is the one reported.
  const struct {
    std::string what;
    std::optional<std::string> certificate, key;
    std::string message;
  } cases[] = {
      {"no certificate", std::nullopt, rsa.keyDer, certificateFile + ": cannot be opened: No such file or directory"},
      {"no key", rsa.certificateDer, std::nullopt, keyFile + ": cannot be opened: No such file or directory"},
      {"an empty certificate", "", rsa.keyDer, certificateFile + ": is empty"},
      {"an empty key", rsa.certificateDer, "", keyFile + ": is empty"},
      {"a certificate cut short", firstHalf(rsa.certificateDer), rsa.keyDer, notACertificate},
      {"a PEM certificate cut short", firstHalf(rsa.certificatePem), rsa.keyDer, notACertificate},
      {"a key cut short", rsa.certificateDer, firstHalf(rsa.keyDer), notAKey},
      {"a PEM key cut short", rsa.certificateDer, firstHalf(rsa.keyPem), notAKey},
      {"a key with a passphrase", rsa.certificateDer, rsa.keyPemWithPassphrase, notAKey},
      {"the two swapped", rsa.keyDer, rsa.certificateDer, notACertificate},
      {"the key of another certificate", rsa.certificateDer, otherRsaIdentity().keyDer, notItsKey},
      {"a key of another kind", rsa.certificateDer, ecIdentity().keyDer, notItsKey},
  };
  for(const auto& c : cases) {
    // Adds the case's description to a failure, which would otherwise not tell which row it came
    // from.
    BOOST_TEST_CONTEXT(c.what)
    {
      BOOST_TEST(check(c.certificate, c.key) == c.message);
    }
  }
}
