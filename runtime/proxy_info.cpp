// The proxy settings of "<proxy_info>".

#include "runtime/proxy_info.h"

#include "support/error_numbers.h"
#include "support/miofile.h"
#include "support/xml.h"

namespace {

// The common start of clear() and parse(), which differ in the ports: 0 here, 80 after clear().
// Strings are emptied by their first byte.
void zero(PROXY_INFO& p) {
  p.present = p.use_http_proxy = p.use_http_auth = p.use_socks_proxy = false;
  p.http_server_name[0] = p.http_user_name[0] = p.http_user_passwd[0] = '\0';
  p.socks_server_name[0] = p.socks5_user_name[0] = p.socks5_user_passwd[0] = '\0';
  p.no_proxy[0] = '\0';
  p.http_server_port = p.socks_server_port = 0;
}

}  // namespace

void PROXY_INFO::clear() {
  zero(*this);
  // Must follow zero(), which sets both ports to 0.
  http_server_port = 80;
  socks_server_port = 80;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
  // Uses zero() and not clear(), so a port missing from the input ends up 0 instead of 80.
  zero(*this);
  while (!xp.get_next()) {
    if (!xp.item_is_tag) continue;
    if (xp.match_tag("/proxy_info")) {
      // Worked out at the closing tag because the names may come in any order. The use flags play
      // no part: use_http_proxy without a server name leaves present false.
      present = http_server_name[0] || socks_server_name[0];
      return 0;
    }
    if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
    if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
    if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
    if (xp.parse_str("socks_server_name", socks_server_name, sizeof(socks_server_name))) continue;
    if (xp.parse_int("socks_server_port", socks_server_port)) continue;
    if (xp.parse_str("http_server_name", http_server_name, sizeof(http_server_name))) continue;
    if (xp.parse_int("http_server_port", http_server_port)) continue;
    if (xp.parse_str("socks5_user_name", socks5_user_name, sizeof(socks5_user_name))) continue;
    if (xp.parse_str("socks5_user_passwd", socks5_user_passwd, sizeof(socks5_user_passwd))) {
      continue;
    }
    if (xp.parse_str("http_user_name", http_user_name, sizeof(http_user_name))) continue;
    if (xp.parse_str("http_user_passwd", http_user_passwd, sizeof(http_user_passwd))) continue;
    // An unrecognised tag matches none of these and is passed over by the next round of the loop.
    if (xp.parse_str("no_proxy", no_proxy, sizeof(no_proxy))) continue;
  }
  // Fields read before the input ended are kept, but present is still false.
  return ERR_XML_PARSE;
}

// Flags appear as empty tags when true and are left out when false, matching the false that
// parse() starts from. present is not written, since parse() derives it from the names.
int PROXY_INFO::write(MIOFILE& out) const {
  // The arguments must follow the order of the placeholders, flags first. The escaped temporaries
  // live until the call ends, so their c_str() pointers stay valid throughout.
  out.printf(
      "<proxy_info>\n"
      "%s%s%s"
      "    <socks_server_name>%s</socks_server_name>\n"
      "    <socks_server_port>%d</socks_server_port>\n"
      "    <http_server_name>%s</http_server_name>\n"
      "    <http_server_port>%d</http_server_port>\n"
      "    <socks5_user_name>%s</socks5_user_name>\n"
      "    <socks5_user_passwd>%s</socks5_user_passwd>\n"
      "    <http_user_name>%s</http_user_name>\n"
      "    <http_user_passwd>%s</http_user_passwd>\n"
      "    <no_proxy>%s</no_proxy>\n"
      "</proxy_info>\n",
      use_http_proxy ? "    <use_http_proxy/>\n" : "",
      use_socks_proxy ? "    <use_socks_proxy/>\n" : "",
      use_http_auth ? "    <use_http_auth/>\n" : "", xml_escape(socks_server_name).c_str(),
      socks_server_port, xml_escape(http_server_name).c_str(), http_server_port,
      xml_escape(socks5_user_name).c_str(), xml_escape(socks5_user_passwd).c_str(),
      xml_escape(http_user_name).c_str(), xml_escape(http_user_passwd).c_str(),
      xml_escape(no_proxy).c_str());
  return 0;
}
