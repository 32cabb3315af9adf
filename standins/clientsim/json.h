// clientsim's machine-readable result (--json FILE) as a JSON document.
//
// The document is an nlohmann::ordered_json, so members print in the order they were set.
// Its text uses two-space indentation and ends in a line feed; bytes of a string that do not
// form UTF-8 become U+FFFD, so a guest-written trickle body can never break the document.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

using JSON_DOCUMENT = nlohmann::ordered_json;

// d as a JSON number: whole numbers without a fraction ("3", not "3.0"); NaN and infinities
// as null.
JSON_DOCUMENT json_number(double d);

// The document's text.
std::string json_text(const JSON_DOCUMENT& doc);
