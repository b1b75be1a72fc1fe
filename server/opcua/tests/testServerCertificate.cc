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
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

// The server's certificate and private key, checked before the adapter loads them: what the OPC UA stack loads passes,
// what would crash the adapter or break every secure channel is refused, naming the file. Trusted client certificates
// out of their period of validity are reported.

using testing::WorkingDirectory;

namespace {

  /** A key and a self-signed certificate made with it, each in DER and in PEM form. */
  struct Identity {
    // DER is binary and may contain zero bytes, so these strings must be handled by their size and
    // not as C strings.
    std::string certificateDer, certificatePem, keyDer, keyPem, keyPemWithPassphrase;
  };

  // Takes over the BIO and frees it. The data pointer refers to memory inside the BIO, so the text
  // is copied out before the release.
  std::string drain(BIO* bio)
  {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(length));
    BIO_free(bio);
    return text;
  }

  // Works for any of OpenSSL's i2d functions. Because bytes starts as null, the function allocates
  // the buffer itself and returns its length, and the caller releases it with OPENSSL_free. A
  // length of zero or less means that the encoding failed.
  template <typename T, typename Encode>
  std::string der(T* object, Encode encode)
  {
    unsigned char* bytes = nullptr;
    const int length = encode(object, &bytes);
    BOOST_REQUIRE(length > 0);
    std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
    OPENSSL_free(bytes);
    return text;
  }

  /**
   * A period of validity, each end as OpenSSL reads an ASN.1 time: YYMMDDHHMMSSZ (UTCTime, as certificates hold the
   * years 1950 to 2049) or YYYYMMDDHHMMSSZ; where empty, from now to an hour from now.
   */
  struct Validity {
    std::string notBefore, notAfter;
  };

  // An empty text sets the time relative to the clock; otherwise the text is parsed, and a
  // malformed one ends the test case rather than leaving the certificate with an unintended date.
  void setTime(ASN1_TIME* time, const std::string& text, long secondsFromNow)
  {
    if(text.empty()) {
      X509_gmtime_adj(time, secondsFromNow);
    } else {
      BOOST_REQUIRE(ASN1_TIME_set_string(time, text.c_str()) == 1);
    }
  }

  // Signing comes after all fields are set, since the signature covers them and a later change
  // would invalidate it. The certificate holds its own reference to the key, so both are freed
  // separately at the end.
  Identity makeIdentity(bool rsa, const Validity& validity = {})
  {
    EVP_PKEY* key = rsa ? EVP_RSA_gen(2048) : EVP_EC_gen("P-256");
    BOOST_REQUIRE(key != nullptr);
    X509* certificate = X509_new();
    // The version is stored counting from zero, so 2 means X.509 version 3.
    X509_set_version(certificate, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    setTime(X509_getm_notBefore(certificate), validity.notBefore, 0);
    setTime(X509_getm_notAfter(certificate), validity.notAfter, 3600);
    X509_set_pubkey(certificate, key);
    // The first -1 lets OpenSSL measure the text, the second appends the entry at the end of the
    // name, and 0 starts a new component of it.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate), "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("tessavoServer"), -1, -1, 0);
    // Issuer and subject are the same name, as befits a certificate signed with its own key.
    X509_set_issuer_name(certificate, X509_get_subject_name(certificate));
    BOOST_REQUIRE(X509_sign(certificate, key, EVP_sha256()) > 0);

    Identity identity;
    identity.certificateDer = der(certificate, i2d_X509);
    identity.keyDer = der(key, i2d_PrivateKey);
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    identity.certificatePem = drain(bio);
    bio = BIO_new(BIO_s_mem());
    // No cipher is given, so this key is written unencrypted, unlike the one below.
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    identity.keyPem = drain(bio);
    bio = BIO_new(BIO_s_mem());
    char passphrase[] = "secret";
    // The 6 is the passphrase's length without its terminating zero.
    PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), passphrase, 6, nullptr, nullptr);
    identity.keyPemWithPassphrase = drain(bio);
    X509_free(certificate);
    EVP_PKEY_free(key);
    return identity;
  }

  // Made at the first call and then shared by the test cases, because generating a 2048-bit RSA
  // key is slow. Its certificate is valid for an hour from that moment.
  const Identity& rsaIdentity()
  {
    static const Identity identity = makeIdentity(true);
    return identity;
  }

  // Needs its own static variable: a second generation yields a different key of the same kind,
  // which the case of a mismatched key relies on. The subject name is the same in both, so only
  // the key tells them apart.
  const Identity& otherRsaIdentity()
  {
    static const Identity identity = makeIdentity(true);
    return identity;
  }

  // The P-256 counterpart, used as a valid identity and also as a key of another kind than the RSA
  // certificate's.
  const Identity& ecIdentity()
  {
    static const Identity identity = makeIdentity(false);
    return identity;
  }

  // These relative paths are also part of the expected messages, which name the file concerned.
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
    // The pipe is created before the fork so that both processes share it: the child writes the
    // outcome and the parent reads it.
    int channel[2];
    BOOST_REQUIRE(::pipe(channel) == 0);
    const pid_t pid = ::fork();
    BOOST_REQUIRE(pid >= 0);
    if(pid == 0) {
      // Restoring the default action lets the alarm end the child even if a handler was inherited
      // from the test framework.
      std::signal(SIGALRM, SIG_DFL);
      ::alarm(5);
      std::string message = "accepted";
      try {
        tessavo::checkServerCertificate(certificateFile, keyFile);
      } catch(const llrf::runtime_error& e) {
        message = e.what();
      }
      // The child leaves through _exit, so it neither destroys its copy of dir nor runs exit
      // handlers or flushes output buffers inherited from the parent.
      [[maybe_unused]] const auto written = ::write(channel[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(channel[1]);
    std::string message;
    char buffer[512];
    // The loop ends when read returns 0, which needs every write end closed; that is why the
    // parent has closed its own above. Reading before waitpid also keeps the child from blocking
    // on a full pipe.
    for(ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
      message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    BOOST_REQUIRE(::waitpid(pid, &status, 0) == pid);
    // A child ended by the alarm has written nothing, so the returned message is empty and this
    // line explains why.
    BOOST_TEST(WIFEXITED(status), "the check was ended by signal " << WTERMSIG(status) << " (SIGALRM: it hung)");
    return message;
  }

  // Half of a DER file is shorter than the length its header announces, and half of a PEM file
  // lacks the closing END line.
  std::string firstHalf(const std::string& bytes)
  {
    return bytes.substr(0, bytes.size() / 2);
  }

  // Gives the form that the messages use, such as 2021-01-01T12:00:00Z. All fields have a fixed
  // width from year to second, so comparing two such texts as strings compares the times.
  std::string utcNow()
  {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
  }

  /** The message with the time now that it names replaced by "NOW"; that time must lie in [earliest, latest]. */
  std::string withNowReplaced(std::string message, const std::string& earliest, const std::string& latest)
  {
    const std::string before = ", and it is ";
    // A message without the marker comes back unchanged, so that the caller's comparison fails and
    // shows it in full.
    const auto at = message.find(before);
    if(at == std::string::npos) {
      return message;
    }
    // The length of earliest, 20 characters, serves as the length of the time in the message,
    // since both have the same form.
    const std::string now = message.substr(at + before.size(), earliest.size());
    BOOST_TEST((earliest <= now && now <= latest),
               "the time now in the message is " << now << ", not within " << earliest << " to " << latest);
    message.replace(at + before.size(), now.size(), "NOW");
    return message;
  }

  // With two digits for the year, 20 and 21 are read as 2020 and 2021; the second time is noon, so
  // that the expected message also shows a time of day other than midnight.
  const Validity past{"200101000000Z", "210101120000Z"};
  // Four digits are needed here: the two-digit form would read 90 as 1990.
  const Validity future{"20900101000000Z", "20910101000000Z"};

} // namespace

BOOST_AUTO_TEST_CASE(whatTheStackLoadsIsAccepted)
{
  // Begins in 2020 and ends in 2091, so one certificate holds both forms of time, and neither end
  // may be taken for out of range.
  const Identity spanningNow = makeIdentity(false, {past.notBefore, future.notAfter});
  const struct {
    std::string what, certificate, key;
  } cases[] = {
      {"DER, as the example names them", rsaIdentity().certificateDer, rsaIdentity().keyDer},
      {"PEM", rsaIdentity().certificatePem, rsaIdentity().keyPem},
      {"an elliptic-curve key", ecIdentity().certificateDer, ecIdentity().keyDer},
      {"valid from long ago until far ahead", spanningNow.certificateDer, spanningNow.keyDer},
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
  // The expected messages are compared whole, so a change to the wording of the check has to be
  // repeated here.
  const std::string notACertificate =
      certificateFile + ": is not an X.509 certificate in DER or PEM form (is it cut short?)";
  const std::string notAKey =
      keyFile + ": is not a private key in DER or PEM form without a passphrase (is it cut short?)";
  const std::string notItsKey = keyFile + ": is not the private key of the certificate " + certificateFile +
                                ": clients could open no secure channel; put the key and the certificate made with "
                                "it in place";
  const auto& rsa = rsaIdentity();
  // An absent value and an empty string differ: std::nullopt writes no file, while "" writes a
  // file of zero bytes, and each has its own message. Where the two files are swapped both are
  // wrong, and the message about the certificate is expected.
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
    BOOST_TEST_CONTEXT(c.what)
    {
      // A key with a passphrase must give the ordinary refusal; if the check asked for the
      // passphrase instead, the child's alarm would end it and the message would be empty.
      BOOST_TEST(check(c.certificate, c.key) == c.message);
    }
  }
}

BOOST_AUTO_TEST_CASE(aCertificateOutOfItsPeriodOfValidityIsRefusedWithItsDates)
{
  // Clients refuse such a server's certificate (BadCertificateTimeInvalid); the dates say which end, and the time now
  // whether the clock is wrong.
  const std::string refused =
      "; clients refuse a server certificate out of its period of validity, so they could open no secure channel";
  const struct {
    std::string what;
    Validity validity;
    std::string message;
  } cases[] = {
      {"expired", past,
       certificateFile +
           ": has expired: it is valid from 2020-01-01T00:00:00Z to 2021-01-01T12:00:00Z, and it is NOW "
           "now" +
           refused},
      {"not valid yet", future,
       certificateFile +
           ": is not valid yet: it is valid from 2090-01-01T00:00:00Z to 2091-01-01T00:00:00Z, and it is "
           "NOW now" +
           refused},
  };
  for(const auto& c : cases) {
    BOOST_TEST_CONTEXT(c.what)
    {
      // The key matches the certificate, so the dates are the only reason left for a refusal.
      const Identity identity = makeIdentity(false, c.validity);
      // The first element fixes the pair's type, which lets the second be written with plain
      // braces. Both forms must lead to the same message.
      for(const auto& [form, certificate] :
          {std::pair{"DER", identity.certificateDer}, {"PEM", identity.certificatePem}}) {
        BOOST_TEST_CONTEXT(form)
        {
          // The time is taken before the check and again after it, as the message names a moment
          // in between. Times are in whole seconds, and withNowReplaced accepts equality at both
          // ends.
          const std::string earliest = utcNow();
          const std::string message = check(certificate, identity.keyDer);
          BOOST_TEST(withNowReplaced(message, earliest, utcNow()) == c.message);
        }
      }
    }
  }
}

BOOST_AUTO_TEST_CASE(trustedClientCertificatesOutOfTheirPeriodOfValidityAreReported)
{
  WorkingDirectory dir;
  // Valid for an hour from when it was made, so it must not be reported.
  dir.write("pki/trusted/current.der", ecIdentity().certificateDer);
  // The expired certificate is written before the one not yet valid, but the problems are expected
  // the other way round, in the order of the file names.
  dir.write("pki/trusted/expired.pem", makeIdentity(false, past).certificatePem);
  dir.write("pki/trusted/ahead.der", makeIdentity(false, future).certificateDer);
  // Neither a file that holds no certificate nor a subdirectory counts as a problem; the expected
  // number of two depends on both being passed over.
  dir.write("pki/trusted/notes.txt", "not a certificate");
  std::filesystem::create_directories("pki/trusted/a directory");
  const std::string earliest = utcNow();
  const auto problems = tessavo::trustListProblems("pki/trusted");
  const std::string latest = utcNow();
  const std::string cannotConnect = "; a client that presents it cannot connect";
  // Stops the test case on another count, since the lines below index the first two entries.
  BOOST_TEST_REQUIRE(problems.size() == 2);
  BOOST_TEST(withNowReplaced(problems[0], earliest, latest) ==
             "pki/trusted/ahead.der: a trusted client certificate that is not valid yet: it is valid from "
             "2090-01-01T00:00:00Z to 2091-01-01T00:00:00Z, and it is NOW now" +
                 cannotConnect);
  BOOST_TEST(withNowReplaced(problems[1], earliest, latest) ==
             "pki/trusted/expired.pem: a trusted client certificate that has expired: it is valid from "
             "2020-01-01T00:00:00Z to 2021-01-01T12:00:00Z, and it is NOW now" +
                 cannotConnect);

  // Without a trust list, or with a directory that cannot be read, as the adapter then loads none.
  BOOST_TEST(tessavo::trustListProblems("").empty());
  BOOST_TEST(tessavo::trustListProblems("pki/absent").empty());
}
