#include "net/socket/ssl.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SSLNone, NamesItselfAndIsNeverEnabled) {
  const auto ssl = DefaultSSLClass()(nullptr);
  ASSERT_NE(ssl, nullptr);
  EXPECT_EQ(ssl->LibName(), "ssl_none");
  EXPECT_EQ(ssl->LibVersion(), "Without SSL support");
  EXPECT_FALSE(ssl->SSLEnabled());
  EXPECT_EQ(ssl->LastError(), 0);
  EXPECT_EQ(ssl->LastErrorDesc(), "");
  EXPECT_EQ(ssl->SSLType(), TSSLType::LT_all);
  EXPECT_FALSE(ssl->VerifyCert());
}

TEST(SSLNone, EveryActionFailsAndTheErrorStays) {
  const auto ssl = DefaultSSLClass()(nullptr);
  char buffer[4] = {};
  EXPECT_FALSE(ssl->Connect());
  EXPECT_EQ(ssl->LastError(), -1);
  EXPECT_EQ(ssl->LastErrorDesc(), "SSL/TLS support is not compiled!");

  EXPECT_FALSE(ssl->Accept());
  EXPECT_FALSE(ssl->Shutdown());
  EXPECT_FALSE(ssl->BiShutdown());
  EXPECT_EQ(ssl->SendBuffer(buffer, sizeof buffer), -1);
  EXPECT_EQ(ssl->RecvBuffer(buffer, sizeof buffer), -1);
  EXPECT_EQ(ssl->WaitingData(), 0);
  EXPECT_EQ(ssl->LastError(), -1);
  EXPECT_FALSE(ssl->SSLEnabled());

  // Queries are not actions: they answer without touching the error.
  EXPECT_EQ(ssl->GetVerifyCert(), 1);
  EXPECT_EQ(ssl->GetCipherBits(), 0);
  EXPECT_EQ(ssl->GetPeerName(), "");
}

TEST(SSLNone, QueriesOnAFreshObjectLeaveItClean) {
  const auto ssl = DefaultSSLClass()(nullptr);
  EXPECT_EQ(ssl->GetSSLVersion(), "");
  EXPECT_EQ(ssl->GetCipherName(), "");
  EXPECT_EQ(ssl->GetCipherAlgBits(), 0);
  EXPECT_EQ(ssl->LastError(), 0);
}

TEST(SSLAssign, CopiesConnectionSettingsButNotStateOrSshChannel) {
  TSSLNone source(nullptr);
  source.SetUsername("u");
  source.SetPassword("p");
  source.SetVerifyCert(true);
  source.SetSSLType(TSSLType::LT_TLSv1_1);
  source.SetKeyPassword("kp");
  source.SetCiphers("HIGH");
  source.SetCertificateFile("c.pem");
  source.SetPrivateKeyFile("k.pem");
  source.SetCertCAFile("ca.pem");
  source.SetCertCA("CA");
  source.SetTrustCertificate("T");
  source.SetTrustCertificateFile("t.pem");
  source.SetCertificate("C");
  source.SetPrivateKey("K");
  source.SetPFX("X");
  source.SetPFXfile("x.pfx");
  source.SetSSHChannelType("direct-tcpip");
  source.SetSSHChannelArg1("a1");
  source.SetSSHChannelArg2("a2");
  source.Connect();  // gives the source an error of its own

  TSSLNone target(nullptr);
  target.Assign(source);
  EXPECT_EQ(target.Username(), "u");
  EXPECT_EQ(target.Password(), "p");
  EXPECT_TRUE(target.VerifyCert());
  EXPECT_EQ(target.SSLType(), TSSLType::LT_TLSv1_1);
  EXPECT_EQ(target.KeyPassword(), "kp");
  EXPECT_EQ(target.Ciphers(), "HIGH");
  EXPECT_EQ(target.CertificateFile(), "c.pem");
  EXPECT_EQ(target.PrivateKeyFile(), "k.pem");
  EXPECT_EQ(target.CertCAFile(), "ca.pem");
  EXPECT_EQ(target.CertCA(), "CA");
  EXPECT_EQ(target.TrustCertificate(), "T");
  EXPECT_EQ(target.TrustCertificateFile(), "t.pem");
  EXPECT_EQ(target.Certificate(), "C");
  EXPECT_EQ(target.PrivateKey(), "K");
  EXPECT_EQ(target.PFX(), "X");
  EXPECT_EQ(target.PFXfile(), "x.pfx");

  EXPECT_EQ(target.SSHChannelType(), "");
  EXPECT_EQ(target.SSHChannelArg1(), "");
  EXPECT_EQ(target.SSHChannelArg2(), "");
  EXPECT_EQ(target.LastError(), 0);
  EXPECT_EQ(target.LastErrorDesc(), "");
}

}  // namespace
