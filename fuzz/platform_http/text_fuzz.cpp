// Text the HTTP layer takes from callers and servers: URLs to crack, request header lines,
// answer heads, challenges, proxy and bypass lists, host names for a request's URL. The first
// byte picks the reader; the rest is its input.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/http/proxy.h"
#include "platform/http/winhttp.h"

using namespace platform::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 6) {
    case 0: {  // URL cracking, as pointers and as copies into short buffers
      std::u16string url;
      for (size_t i = 0; i + 1 < in.size(); i += 2)
        url += static_cast<char16_t>(static_cast<uint8_t>(in[i]) | static_cast<uint8_t>(in[i + 1]) << 8);
      URL_COMPONENTS uc{};
      uc.dwStructSize = sizeof uc;
      uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUserNameLength = uc.dwPasswordLength = uc.dwUrlPathLength =
          uc.dwExtraInfoLength = static_cast<DWORD>(-1);
      if (WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &uc)) {
        const char16_t* end = url.c_str() + url.size();
        for (auto [p, n] : {std::pair{uc.lpszHostName, uc.dwHostNameLength}, {uc.lpszUrlPath, uc.dwUrlPathLength},
                            {uc.lpszExtraInfo, uc.dwExtraInfoLength}, {uc.lpszUserName, uc.dwUserNameLength}})
          if (p < url.c_str() || p + n > end) __builtin_trap();
      }
      WCHAR host[8], path[8];
      URL_COMPONENTS small{};
      small.dwStructSize = sizeof small;
      small.lpszHostName = host;
      small.dwHostNameLength = 8;
      small.lpszUrlPath = path;
      small.dwUrlPathLength = 8;
      WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &small);
      break;
    }
    case 1: {  // request header lines
      std::vector<HeaderLine> lines, headers;
      if (ParseHeaderLines(in, &lines))
        for (const HeaderLine& l : lines)
          if (l.value.find_first_of("\r\n") != std::string::npos) __builtin_trap();
      AddHeaders(&headers, in, data[0] & 0x80 ? 0xA0000000u : 0x40000000u);
      break;
    }
    case 2: {  // an answer's head, line by line
      ResponseHead head;
      size_t start = 0;
      while (start < in.size()) {
        size_t end = in.find('\n', start);
        end = end == std::string_view::npos ? in.size() : end + 1;
        if (!head.Feed(in.substr(start, end - start))) break;
        start = end;
      }
      std::string text;
      for (DWORD level : {1u, 19u, 20u, 18u, 21u, 22u, 43u, 65535u}) QueryHead(head, level, "x-a", 1, &text);
      break;
    }
    case 3: {  // challenges
      std::vector<std::string> values;
      size_t start = 0;
      while (start <= in.size()) {
        size_t end = in.find('\n', start);
        if (end == std::string_view::npos) end = in.size();
        values.emplace_back(in.substr(start, end - start));
        start = end + 1;
      }
      unsigned first = 0;
      unsigned all = ChallengeSchemes(values, &first);
      if ((first & all) != first) __builtin_trap();
      break;
    }
    case 4: {  // proxy and bypass lists
      size_t cut = in.find('\0');
      std::string_view list = in.substr(0, cut);
      std::string_view host = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
      PickProxy(list, "https");
      Bypassed(list, "http", host, 8080);
      break;
    }
    case 5: {  // host names and objects of a request
      size_t cut = in.find('\0');
      std::string host(in.substr(0, cut));
      std::string object(cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1));
      std::string url;
      if (BuildUrl(data[0] & 0x80, host, 0, object, &url))
        for (unsigned char c : url)
          if (c <= 0x20 || c >= 0x7F) __builtin_trap();
      break;
    }
  }
  return 0;
}
