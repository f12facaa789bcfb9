/*
 * Makes a certificate authority, five certificates it signs and a self-signed one by running the
 * openssl command step by step in the object's own folder. The constructor does all the work, and
 * the authority comes first because each later signature reads its key and certificate. Every step
 * goes through RunOpenssl, which throws on failure, so a finished object has had all its steps
 * succeed. The stored paths point into FDir and hold while the object lives.
 */
#include "support/testpki.h"

#include <sys/wait.h>

#include <stdexcept>
#include <vector>

#include "support/childprocess.h"
#include "support/wait.h"

namespace zentrelix::test {
namespace {

// The openssl command reads no system configuration for these: every
// extension a certificate carries is written here.
constexpr const char* kConfig =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "CN = Zentrelix Test\n"
    "[ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[self]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = DNS:localhost,IP:127.0.0.1\n";

// The keyid is copied from the authority's subjectKeyIdentifier, so the [ca] section has to keep
// that line. These lines stand outside any section, where openssl x509 looks when -extfile comes
// without -extensions.
constexpr const char* kServerExtensions =
    "basicConstraints = critical,CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "authorityKeyIdentifier = keyid\n";

// The child works inside dir, so callers pass bare file names such as ca.pem. Once the program is
// put in front, args[1] is the subcommand (req or x509) that the error messages name.
void RunOpenssl(const TempDir& dir, const std::string& program, std::vector<std::string> args) {
  args.insert(args.begin(), program);
  ChildProcess child;
  ChildOptions options;
  options.stderrFile = dir.File("openssl.log");
  options.workDir = dir.Path();
  child.Start(args, options);
  if (!WaitUntil([&child] { return !child.Running(); })) {
    throw std::runtime_error("openssl " + args[1] + " did not end");
  }
  const int status = child.ExitStatus();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("openssl " + args[1] + " failed:\n" + dir.Read("openssl.log"));
  }
}

// -nodes leaves the private key unencrypted, so neither the signing step nor a server loading the
// key is asked for a passphrase.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};

std::vector<std::string> With(std::vector<std::string> args) {
  args.insert(args.end(), kNewKey.begin(), kNewKey.end());
  return args;
}

}  // namespace

TestPki::TestPki() {
  const std::string openssl = FindProgram("openssl");
  if (openssl.empty()) {
    throw std::runtime_error(
        "openssl is not installed (Debian package openssl; scripts/install-deps.sh installs it)");
  }
  const TempDir& dir = FDir;
  const std::string config = dir.Write("pki.cnf", kConfig);
  RunOpenssl(dir, openssl,
             With({"req", "-x509", "-config", config, "-extensions", "ca", "-subj",
                   "/CN=Zentrelix Test CA", "-days", "30", "-keyout", "ca.key", "-out", "ca.pem"}));
  FCaFile = dir.File("ca.pem");

  // One signed certificate: its request, then the authority's signature
  // with `days` of validity (-1: it ended yesterday). Without alternative
  // names the certificate carries none.
  int serial = 1;
  // The counter is shared by reference and raised before use, so the authority's certificates get
  // distinct serials: server 2, other 3, expired 4 and so on.
  const auto issue = [&](const std::string& name, const std::string& altNames, const char* days,
                         const std::string& commonName = {}) {
    // The alternative names can simply be appended because the base text ends with a newline.
    std::string extensions = kServerExtensions;
    if (!altNames.empty()) extensions += "subjectAltName = " + altNames + "\n";
    dir.Write(name + ".ext", extensions);
    const std::string subject = "/CN=" + (commonName.empty() ? name : commonName);
    RunOpenssl(dir, openssl,
               With({"req", "-new", "-config", config, "-subj", subject, "-keyout", name + ".key",
                     "-out", name + ".csr"}));
    RunOpenssl(dir, openssl,
               {"x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-set_serial", std::to_string(++serial), "-days", days, "-extfile", name + ".ext",
                "-out", name + ".pem"});
    return TlsFiles{dir.File(name + ".pem"), dir.File(name + ".key")};
  };
  const std::string loopbackNames = "DNS:localhost,IP:127.0.0.1,IP:::1";
  FServer = issue("server", loopbackNames, "30");
  FOtherName = issue("other", "DNS:other.test", "30");
  FExpired = issue("expired", loopbackNames, "-1");
  // The fourth argument sets the subject apart from the file name: the files are subjectonly.pem
  // and subjectonly.key, while the certificate says CN=good.test.
  FSubjectOnly = issue("subjectonly", "", "30", "good.test");
  FWildcards = issue("wildcards", "DNS:f*.pwild.test,DNS:*.wild.test", "30");

  // With -x509, req signs the certificate with its own new key, so trusting ca.pem does not make
  // this one verify.
  RunOpenssl(dir, openssl,
             With({"req", "-x509", "-config", config, "-extensions", "self", "-subj",
                   "/CN=127.0.0.1", "-days", "30", "-keyout", "self.key", "-out", "self.pem"}));
  FSelfSigned = TlsFiles{dir.File("self.pem"), dir.File("self.key")};
}

}  // namespace zentrelix::test
