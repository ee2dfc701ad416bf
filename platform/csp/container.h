// Key containers on disk: keys/<name>/ in the user's or the machine's folder, one PEM file per key
// pair ("exchange.pem", "signature.pem") holding the public key, the PKCS #8 private key (PBES2-
// encrypted with the container's PIN when it has one) and the certificate, each file written
// atomically with mode 0600; "container" names the container and its provider type.
// Also the layer's own administration entry points used by tools/sigmora-platform.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/securebuffer.h"
#include "platform/csp/internal.h"
#include "platform/state/statechange.h"

namespace platform::csp {

class Container {
 public:
  // Opens (or with `create`, makes) the container; the platform's code on failure.
  static DWORD Open(bool machine, const std::string& name, DWORD provType, bool create, std::shared_ptr<Container>& out);
  static DWORD Delete(bool machine, const std::string& name, DWORD provType);
  // Names of the containers a provider of `provType` can open, sorted; 0, or the provider's code
  // when the keys could not be read whole (and then no names).
  static DWORD List(bool machine, DWORD provType, std::vector<std::string>* names);

  const std::string& name() const { return name_; }
  DWORD type() const { return type_; }

  // The key pair of a spec with its public key (NTE_NO_KEY when there is none).
  DWORD GetPair(DWORD spec, std::shared_ptr<KeyPair>& out);
  // Loads the pair's private key once, asking for the PIN unless `silent`, and hands it out.
  DWORD Unlock(DWORD spec, KeyPair& pair, bool silent, PkeyPtr& priv);
  // Stores a new key pair of a spec (replacing the old one and its certificate).
  DWORD StorePair(DWORD spec, EVP_PKEY* key);
  DWORD StoreCertificate(DWORD spec, const std::vector<BYTE>& der);
  DWORD GetCertificate(DWORD spec, std::vector<BYTE>& der);
  // Sets the PIN; checked against the key pair of that key spec (or the other pair) when it is encrypted.
  DWORD SetPin(DWORD spec, const char* pin);

 private:
  Container() = default;
  std::string PairFile(DWORD spec) const;
  struct PairFileData;
  DWORD ReadPairFile(DWORD spec, PairFileData& data);
  // Written as part of `change`, or at once on its own when null.
  DWORD WritePairFile(StateChange& change, DWORD spec, const PairFileData& data);

  std::mutex mutex_;
  std::string folder_;
  std::string name_;
  DWORD type_ = 0;
  // The PIN opens the container's encrypted keys and seals new ones. It is wiped as soon as every
  // encrypted key of the container is open (it has no use left then for opening), else when the
  // container's last handle goes; a key stored after that needs the PIN set again.
  void ForgetSpentPin(DWORD opened);
  SecureBuffer pin_;
  bool hasPin_ = false;
  bool pinSpent_ = false;
  std::shared_ptr<KeyPair> pairs_[2];
};

// The family of a key (its provider types), false for keys no provider here takes.
bool KeyFamily(EVP_PKEY* key, Family& family);

// ---- administration (tools/sigmora-platform) ----
struct ContainerSummary {
  std::string name;
  DWORD provType = 0;
  bool hasKey[2] = {false, false};  // by key spec - 1
  bool hasCert[2] = {false, false};
  bool encrypted[2] = {false, false};
};
// Every container of the user's (or the machine's) keys, read under one read of the state (again
// whole when a change ran meanwhile). 0; or, when the state or a container could not be read, the
// Win32 code of what failed, and no list.
DWORD ListContainerSummaries(bool machine, std::vector<ContainerSummary>* out);
// Puts a key pair (and its certificate, when given) into the container of an open provider.
BOOL ImportKeyPair(HCRYPTPROV prov, DWORD keySpec, EVP_PKEY* key, const BYTE* cert, DWORD cbCert);

}  // namespace platform::csp
