// One synchronous HTTP or HTTPS exchange of the NXCA web client: a GET of a page or a POST of a
// form, optionally with a TLS client certificate found by its SHA-1 thumbprint in the "MY" stores,
// the whole body collected in memory (the HTTP layer bounds its size and the exchange's time). One
// object serves one page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/types.h"

class UrlRetriever {
 public:
  UrlRetriever() = default;
  UrlRetriever(const UrlRetriever&) = delete;
  UrlRetriever& operator=(const UrlRetriever&) = delete;

  void SetTimeout(DWORD milliseconds) { timeout_ = milliseconds; }
  void DisableServerCertCheck() { serverCertCheck_ = false; }
  void DisableHostNameCheck() { hostNameCheck_ = false; }
  // Null turns the client certificate off.
  void SetClientCertificate(const char* thumbprint);
  // True when every step succeeded and the body holds at least one byte.
  bool Retrieve(const char* address);
  const BYTE* GetData() const { return body_.empty() ? nullptr : body_.data(); }
  DWORD GetSize() const { return static_cast<DWORD>(body_.size()); }
  std::string Body() const { return std::string(body_.begin(), body_.end()); }
  // The stored system error; else 0 after a 200 or 301 with a body; else 12152 for an empty 200 or
  // 301 (no answer to use) and 12030 for any other status.
  DWORD GetError() const;
  static void SplitUrl(const std::string& address, std::string* host, std::string* path);

  DWORD httpStatus = 0;
  // The form body; an optional last zero byte is not sent. Empty: GET.
  std::vector<BYTE> postData;

 private:
  bool Exchange(const char* address);

  std::vector<BYTE> body_;
  std::string thumbprint_;
  DWORD timeout_ = 0;
  bool serverCertCheck_ = true;
  bool hostNameCheck_ = true;
  bool useClientCertificate_ = false;
  DWORD lastError_ = 0;
};
