// Owners for libcurl's URL parser handle and the text it hands out.
#pragma once

#include <curl/curl.h>

namespace core {

struct CurlUrl {
  CURLU* h = curl_url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { curl_url_cleanup(h); }
};

struct CurlText {
  char* p = nullptr;
  CurlText() = default;
  CurlText(const CurlText&) = delete;
  CurlText& operator=(const CurlText&) = delete;
  ~CurlText() { curl_free(p); }
};

}  // namespace core
