#pragma once
// Small reply and request helpers shared by the fake services that answer JSON.
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_server.h"

namespace kh::test {

ServedResponse json_reply(int status, const nlohmann::json& body, std::map<std::string, std::string> headers = {});
// The body as given, with the status (and the default JSON content type).
ServedResponse body_reply(int status, std::string body, std::map<std::string, std::string> headers = {});
// {"code": code, "message": message} with the status.
ServedResponse error_reply(int status, const std::string& code, const std::string& message);
// The request target without its query.
std::string path_of(const std::string& target);
// The raw (undecoded) value of `key` in the target's query; empty when absent.
std::string query_param(const std::string& target, const std::string& key);
// "%XX" becomes its byte; "+" a blank only in a query value (`plus_is_blank`), never in a path.
std::string percent_decode(const std::string& text, bool plus_is_blank);

}  // namespace kh::test
