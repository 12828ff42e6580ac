#pragma once
// A small blocking HTTP client for tests (libcurl), loopback only.
#include <curl/curl.h>

#include <string>
#include <utility>
#include <vector>

#include "support/waiting.h"

namespace kivo::testing {

struct HttpAnswer {
  long status = 0;
  std::string body;
  std::string error;  // set when the request itself failed
};

// `ca_file` names the certificate authority to trust for an https address (a stand-in's own);
// `limit_s` is how long the whole exchange may take.
inline HttpAnswer http_request(const std::string& method, const std::string& url, const std::string& body = {},
                               const std::vector<std::string>& headers = {}, const std::string& ca_file = {},
                               long limit_s = kStateDeadline.count()) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, limit_s);
  if (!ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca_file.c_str());
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, s * n);
    return s * n;
  });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  CURLcode rc = curl_easy_perform(curl);
  if (rc != CURLE_OK) answer.error = curl_easy_strerror(rc);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return answer;
}

}  // namespace kivo::testing
