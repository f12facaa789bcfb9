// Certificates for the TLS tests, made at test time with the openssl
// command in a folder of their own, which goes with the object: a test
// certificate authority, server certificates it signs, and the odd ones a
// test needs (issued for another name, expired, self-signed). EC P-256 keys
// keep making and using them quick.
#pragma once

#include <string>

#include "support/tempdir.h"

namespace zentrelix::test {

// A certificate (PEM, the chain a server sends) and its private key (PEM).
struct TlsFiles {
  std::string cert;
  std::string key;
};

class TestPki {
 public:
  // Throws std::runtime_error with openssl's output when a step fails, or
  // when the openssl command is missing (Debian package openssl).
  TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // The authority's certificate: the file a client adds to its trust.
  const std::string& CaFile() const { return FCaFile; }
  // Signed by the authority for localhost, 127.0.0.1 and ::1.
  const TlsFiles& Server() const { return FServer; }
  // Signed by the authority for other.test only: a name mismatch for every
  // address above.
  const TlsFiles& OtherName() const { return FOtherName; }
  // Signed by the authority with CN=good.test and no alternative name.
  const TlsFiles& SubjectOnly() const { return FSubjectOnly; }
  // Signed by the authority for the partial wildcard f*.pwild.test and the
  // whole-label wildcard *.wild.test.
  const TlsFiles& Wildcards() const { return FWildcards; }
  // As Server(), but its validity ended yesterday.
  const TlsFiles& Expired() const { return FExpired; }
  // Issued by itself for localhost and 127.0.0.1: what a proxy that
  // intercepts TLS presents.
  const TlsFiles& SelfSigned() const { return FSelfSigned; }
  const std::string& Dir() const { return FDir.Path(); }

 private:
  TempDir FDir{"zentrelix-pki"};
  std::string FCaFile;
  TlsFiles FServer;
  TlsFiles FOtherName;
  TlsFiles FSubjectOnly;
  TlsFiles FWildcards;
  TlsFiles FExpired;
  TlsFiles FSelfSigned;
};

}  // namespace zentrelix::test
