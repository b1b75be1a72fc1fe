// SPDX-FileCopyrightText: the Tessavo authors
// SPDX-License-Identifier: LGPL-3.0-or-later
#include "ServerCertificate.h"

#include "llrf/Exception.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace tessavo {

  namespace {

    // These deleters tie OpenSSL's objects to unique_ptr, so that they are also released when
    // fail() throws in the middle of a check.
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

    [[noreturn]] void fail(const std::string& fileName, const std::string& problem)
    {
      // A decode that failed has left entries in this thread's OpenSSL error queue, where later
      // OpenSSL calls could take them for errors of their own.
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
      if(bytes.empty()) {
        fail(fileName, "is empty");
      }
      return bytes;
    }

    // The BIO reads straight from the string and holds no copy, so the string must outlive it and
    // stay unchanged.
    Bio memoryOf(const std::string& bytes)
    {
      return Bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    }

    /** Refuses a passphrase, which nobody could type at a server's start, instead of asking on the terminal. */
    extern "C" int noPassphrase(char* /*buffer*/, int /*size*/, int /*rwflag*/, void* /*userdata*/)
    {
      // A negative length tells OpenSSL that there is no passphrase, so an encrypted key fails to
      // decode and ends in the caller's message.
      return -1;
    }

    template <typename T, typename Decode>
    T* fromDer(const std::string& bytes, Decode decode)
    {
      // The d2i functions move the pointer they get past what they decoded, hence this local one.
      // The result is the caller's to free, or null.
      const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
      return decode(&begin, static_cast<long>(bytes.size()));
    }

  } // namespace

  void checkServerCertificate(const std::string& certificateFile, const std::string& privateKeyFile)
  {
    const std::string certificateBytes = readWhole(certificateFile);
    Certificate certificate(fromDer<X509>(
        certificateBytes, [](const unsigned char** p, long length) { return d2i_X509(nullptr, p, length); }));
    // PEM is text, which the DER decode above turns down with null. The temporary BIO lives until
    // the end of the statement, long enough for the read.
    if(!certificate) {
      certificate.reset(PEM_read_bio_X509(memoryOf(certificateBytes).get(), nullptr, noPassphrase, nullptr));
    }
    if(!certificate) {
      fail(certificateFile, "is not an X.509 certificate in DER or PEM form (is it cut short?)");
    }

    const std::string keyBytes = readWhole(privateKeyFile);
    Key key(fromDer<EVP_PKEY>(
        keyBytes, [](const unsigned char** p, long length) { return d2i_AutoPrivateKey(nullptr, p, length); }));
    if(!key) {
      key.reset(PEM_read_bio_PrivateKey(memoryOf(keyBytes).get(), nullptr, noPassphrase, nullptr));
    }
    if(!key) {
      fail(privateKeyFile, "is not a private key in DER or PEM form without a passphrase (is it cut short?)");
    }

    // Compares the public key in the certificate with that of the private key; keys of different
    // types count as a mismatch too.
    if(X509_check_private_key(certificate.get(), key.get()) != 1) {
      fail(privateKeyFile, "is not the private key of the certificate " + certificateFile +
                               ": clients could open no secure channel; put the key and the certificate made with "
                               "it in place");
    }
    // A DER attempt that failed before the PEM one succeeded has left its errors in the queue.
    ERR_clear_error();
  }

} // namespace tessavo
