// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerCertificate.h"

#include "llrf/Exception.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace tessavo {

  namespace {

    // Checks certificate files with OpenSSL in two ways: the server's own certificate and key must
    // pass every test or an exception ends the check, while faults of trusted client certificates
    // are collected as messages. Both ways decode through certificateIn and judge the dates
    // through validityProblem, which returns text instead of throwing, so the caller decides how
    // grave it is. The unique_ptr deleters free the OpenSSL objects on each way out, exceptions
    // included.
    struct FreeX509 {
      void operator()(X509* certificate) const { X509_free(certificate); }
    };
    struct FreeKey {
      void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    struct FreeBio {
      void operator()(BIO* bio) const { BIO_free(bio); }
    };
    using Certificate = std::unique_ptr<X509, FreeX509>;
    using Key = std::unique_ptr<EVP_PKEY, FreeKey>;
    using Bio = std::unique_ptr<BIO, FreeBio>;

    // Empties OpenSSL's error queue for this thread before throwing, or later OpenSSL code could
    // take the entries of a failed decoding for its own.
    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      ERR_clear_error();
      throw llrf::runtime_error(fileName + ": " + problem);
    }

    std::string readWhole(const std::string& fileName)
    {
      std::ifstream in(fileName, std::ios::binary);
      if(!in) {
        fail(fileName, std::string("cannot be opened: ") + std::strerror(errno));
      }
      std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if(in.bad()) {
        fail(fileName, "cannot be read");
      }
      // Refused here so that the message says the file is empty, not that its form is wrong.
      if(bytes.empty()) {
        fail(fileName, "is empty");
      }
      return bytes;
    }

    // The BIO reads the string's bytes in place without a copy, so the string must outlive it.
    Bio memoryOf(const std::string& bytes)
    {
      return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    }

    /** Refuses a passphrase, which nobody could type at a server's start, instead of asking on the terminal. */
    extern "C" int noPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/)
    {
      // A negative length makes OpenSSL give up the PEM read, so an encrypted key comes back as
      // null.
      return -1;
    }

    // The d2i functions advance the pointer they are given, hence the local one. The caller owns
    // the result, which is null if decoding fails.
    template <typename T, typename Decode>
    T* fromDer(const std::string& bytes, Decode decode)
    {
      const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
      return decode(&begin, static_cast<long>(bytes.size()));
    }

    /** The certificate that the bytes hold in DER or PEM form, as the OPC UA stack reads it; none if they hold none. */
    Certificate certificateIn(const std::string& bytes)
    {
      // PEM text starts with a dash, not with the 0x30 of a DER sequence, so it fails here and
      // gets the second try.
      Certificate certificate(
          fromDer<X509>(bytes, [](const unsigned char** p, long length) { return d2i_X509(nullptr, p, length); }));
      if(!certificate) {
        certificate.reset(PEM_read_bio_X509(memoryOf(bytes).get(), nullptr, noPassphrase, nullptr));
      }
      // Needed on success too: a PEM certificate leaves the errors of the DER try behind.
      ERR_clear_error();
      return certificate;
    }

    // The Z is written literally, so the time passed in must already be UTC. A text such as
    // 2025-01-31T12:00:00Z takes 20 characters and the terminator.
    std::string iso8601(const std::tm& utc)
    {
      char text[32];
      std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
      return text;
    }

    std::optional<std::string> iso8601(const ASN1_TIME* time)
    {
      std::tm utc{};
      if(ASN1_TIME_to_tm(time, &utc) != 1) {
        return std::nullopt;
      }
      return iso8601(utc);
    }

    /** What is wrong with the certificate's period of validity now, with its dates and the time now; none if valid. */
    std::optional<std::string> validityProblem(const X509* certificate)
    {
      // One reading of the clock serves both comparisons and the message, so they cannot disagree.
      const std::time_t now = std::time(nullptr);
      // The get0 calls lend pointers into the certificate; they must not be freed.
      const ASN1_TIME* notBefore = X509_get0_notBefore(certificate);
      const ASN1_TIME* notAfter = X509_get0_notAfter(certificate);
      const auto from = iso8601(notBefore);
      const auto until = iso8601(notAfter);
      // OpenSSL decodes no certificate whose dates are not times; should it, clients would refuse it too.
      if(!from || !until) {
        return "has a period of validity that cannot be read";
      }
      const int startsAfterNow = ASN1_TIME_cmp_time_t(notBefore, now);
      const int endsAfterNow = ASN1_TIME_cmp_time_t(notAfter, now);
      // Both ends count as valid. With an end of 13:00:00, the comparison gives 0 at that second
      // and passes; at 13:00:01 it gives -1, and the certificate has expired.
      if(startsAfterNow <= 0 && endsAfterNow >= 0) {
        return std::nullopt;
      }
      std::tm utc{};
      ::gmtime_r(&now, &utc);
      // Worded without a subject, because the callers put a file name or "certificate that" before
      // it.
      return std::string(startsAfterNow > 0 ? "is not valid yet" : "has expired") + ": it is valid from " + *from +
             " to " + *until + ", and it is " + iso8601(utc) + " now";
    }

  } // namespace

  void checkServerCertificate(const std::string& certificateFile, const std::string& privateKeyFile)
  {
    const Certificate certificate = certificateIn(readWhole(certificateFile));
    if(!certificate) {
      fail(certificateFile, "is not an X.509 certificate in DER or PEM form (is it cut short?)");
    }

    const std::string keyBytes = readWhole(privateKeyFile);
    // d2i_AutoPrivateKey works out the key's type from the data, so no algorithm is fixed here.
    Key key(fromDer<EVP_PKEY>(
        keyBytes, [](const unsigned char** p, long length) { return d2i_AutoPrivateKey(nullptr, p, length); }));
    if(!key) {
      key.reset(PEM_read_bio_PrivateKey(memoryOf(keyBytes).get(), nullptr, noPassphrase, nullptr));
    }
    if(!key) {
      fail(privateKeyFile, "is not a private key in DER or PEM form without a passphrase (is it cut short?)");
    }

    // Compares the public key in the certificate with that of the private key, so it needs both
    // decoded first.
    if(X509_check_private_key(certificate.get(), key.get()) != 1) {
      fail(privateKeyFile, "is not the private key of the certificate " + certificateFile +
                               ": clients could open no secure channel; put the key and the certificate made with "
                               "it in place");
    }
    // Comes last, so a pair that does not match is reported as such even if the certificate has
    // also expired.
    if(const auto problem = validityProblem(certificate.get())) {
      fail(certificateFile, *problem + "; clients refuse a server certificate out of its period of validity, so they "
                                       "could open no secure channel");
    }
    // A PEM key that loaded well still leaves the errors of its DER try in the queue.
    ERR_clear_error();
  }

  std::vector<std::string> trustListProblems(const std::string& trustListDirectory)
  {
    // In the order of their names, as an operator lists them.
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // With the error code, a directory that cannot be opened gives an end iterator instead of an
    // exception, so the result is empty. Subdirectories are not entered.
    for(const auto& entry : std::filesystem::directory_iterator(trustListDirectory, error)) {
      if(entry.is_regular_file(error)) {
        files.push_back(entry.path());
      }
    }
    std::sort(files.begin(), files.end());

    std::vector<std::string> problems;
    for(const auto& file : files) {
      std::ifstream in(file, std::ios::binary);
      // Unlike readWhole, this does not throw: a file that cannot be opened gives no bytes, hence
      // no certificate, and is skipped, so the others are still checked.
      const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      const Certificate certificate = certificateIn(bytes);
      if(!certificate) {
        continue;
      }
      if(const auto problem = validityProblem(certificate.get())) {
        problems.push_back(file.string() + ": a trusted client certificate that " + *problem +
                           "; a client that presents it cannot connect");
      }
    }
    return problems;
  }

} // namespace tessavo
