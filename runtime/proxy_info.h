// The user's proxy settings ("<proxy_info>" in "init_data.xml"). The two password fields are
// the user's credentials: carried and written back to the init data file, never logged.
//
// Plain record; one thread at a time.

#ifndef RUNTIME_PROXY_INFO_H_
#define RUNTIME_PROXY_INFO_H_

class XML_PARSER;
class MIOFILE;

struct PROXY_INFO {
  bool present;
  bool use_http_proxy;
  bool use_http_auth;
  char http_server_name[256];
  int http_server_port;
  char http_user_name[256];
  char http_user_passwd[256];
  bool use_socks_proxy;
  char socks_server_name[256];
  int socks_server_port;
  char socks5_user_name[256];
  char socks5_user_passwd[256];
  char no_proxy[256];

  PROXY_INFO() { clear(); }
  // Everything empty; both ports 80.
  void clear();
  // Zeroes the record (ports 0 unless given), reads up to "/proxy_info"; present is set when
  // a server name was given. 0, or -112 when the input ends first.
  int parse(XML_PARSER& xp);
  // Writes "<proxy_info>" with every field parse reads. Returns 0.
  int write(MIOFILE& out) const;
};

#endif  // RUNTIME_PROXY_INFO_H_
